// The built-in sample mailbox: two sample accounts, fifteen messages on a fixed clock and the
// composer fixture. Used by the preview scenarios, the offline backend and `vemo-mail` on the
// command line. Needs no network and no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {

// The instant every sample date is relative to: 2026-06-30 14:05 UTC in minutes since the epoch.
inline constexpr std::int64_t kSampleNowMinutes = 29713805;

// The sample newsletter's address (the "html_mail" preview opens its message).
inline constexpr std::string_view kSampleNewsletterAddress = "weekly@news.vemo.example";

// The sample accounts' placeholder password ("sample01"), a setting rather than a literal in the
// code: VEMO_MAIL_SAMPLE_PASSWORD replaces it. The sample hosts are reserved example names that
// never answer, so it is never sent anywhere.
std::string sample_password();

struct SampleAccount {
  std::string id;       // "account-" + a fresh random UUID
  StoredConfig config;  // with its placeholder password
  bool collapsed = false;
};

struct SampleAccounts {
  std::vector<SampleAccount> accounts;
  std::size_t active = 0;
};

// The composer fixture, as plain blocks the composer loads into its rich-text model.
struct SampleRichSpan {
  std::string text;
  bool bold = false;
};
struct SampleRichBlock {
  enum class Kind { Paragraph, Heading, BulletItem, Quote };
  Kind kind = Kind::Paragraph;
  int heading_level = 0;  // for Heading
  std::vector<SampleRichSpan> spans;
};
struct SampleComposeReply {
  MailAddress to;
  std::string subject;
  std::vector<SampleRichBlock> blocks;
};

class SampleMailbox {
 public:
  // The two sample accounts; the first is active.
  static SampleAccounts accounts();
  // A new model (account 1's configuration) with the fifteen sample messages, in table order.
  static MailboxModel mailbox();
  // The three sample messages kept as raw RFC 5322 text (messages 13 to 15), in order.
  static std::vector<std::string> raw_messages();
  static SampleComposeReply compose_reply();
};

}  // namespace vemo::mail
