// The records the client keeps between runs: the account configuration (account store), the OAuth
// tokens (secret vault), the local preferences ("mail-local.json") and the draft in progress (the
// local document), with their JSON forms.
//
// Reading JSON: every record is read from an object (unknown keys ignored, a key given twice is an
// error, a missing required key is an error naming it, wrong types are errors) or from an array
// holding the values in field order. Writers produce compact objects only. Decoders return one
// sentence on failure; nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vemo::mail {

enum class AuthMethod : std::uint8_t { Password = 0, OAuth = 1 };

std::string_view auth_method_name(AuthMethod method);  // "Password" / "OAuth"
std::optional<AuthMethod> parse_auth_method(std::string_view name);  // exact, case-sensitive

// The account type under which mail accounts are kept in the account store.
inline constexpr std::string_view kMailAccountType = "email";

struct StoredConfig {
  std::string display_name;
  std::string email;
  std::string imap_host;
  std::string smtp_host;
  std::string username;
  std::string password;  // in memory only: never written to JSON, empty after reading
  std::uint16_t imap_port = 0;
  std::uint16_t smtp_port = 0;
  // true: TLS from the first byte (IMAP 993, SMTP 465); false: the plain-text port upgraded with
  // STARTTLS, which the server must offer (IMAP 143, SMTP 587). Mail never travels unencrypted.
  bool imap_tls = true;
  bool smtp_tls = true;
  AuthMethod auth = AuthMethod::Password;

  bool operator==(const StoredConfig&) const = default;
};

// Compact JSON object, keys in the order display_name, email, imap_host, imap_port, imap_tls,
// smtp_host, smtp_port, smtp_tls, username, auth. The password is not written.
std::string encode_stored_config(const StoredConfig& config);
Result<StoredConfig> decode_stored_config(std::string_view json);

// The account store entry: the StoredConfig object plus "collapsed" (optional, default false),
// the account's collapsed state in the folder sidebar.
struct StoredAccount {
  StoredConfig config;
  bool collapsed = false;

  bool operator==(const StoredAccount&) const = default;
};
std::string encode_stored_account(const StoredAccount& account);
Result<StoredAccount> decode_stored_account(std::string_view json);

// The account's label in the store and the sidebar: the display name, else the address, else
// "New account".
std::string account_label(const StoredConfig& config);

// The secret of an OAuth account, kept in the vault under the account's address.
struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;     // empty means none
  std::uint64_t expires_in = 0;  // seconds, as the token endpoint gave it
  std::uint64_t obtained_at = 0;  // seconds since the Unix epoch

  bool operator==(const OAuthTokens&) const = default;
};
std::string encode_oauth_tokens(const OAuthTokens& tokens);
Result<OAuthTokens> decode_oauth_tokens(std::string_view json);

// Per-installation settings, in "mail-local.json" in the configuration root.
inline constexpr std::string_view kLocalPreferencesFile = "mail-local.json";
struct LocalPreferences {
  std::string compose_format;  // "text" means plain text; anything else (written: "html") rich text

  bool plain_text() const { return compose_format == "text"; }
  static LocalPreferences for_plain_text(bool plain) { return {plain ? "text" : "html"}; }
  bool operator==(const LocalPreferences&) const = default;
};
std::string encode_local_preferences(const LocalPreferences& prefs);
Result<LocalPreferences> decode_local_preferences(std::string_view json);
// Creates the configuration root (and its parents) when missing and replaces "mail-local.json" in
// it atomically. The error is the sentence for the status line: "Compose format changed, but could
// not save that preference: " followed by the reason.
Result<void> save_local_preferences(const std::filesystem::path& config_root, const LocalPreferences& prefs);
// The preferences kept in the configuration root; nullopt when the file is missing, unreadable or
// does not decode (the caller then composes rich text).
std::optional<LocalPreferences> load_local_preferences(const std::filesystem::path& config_root);
// A switch of the preferences file ("remote_avatars", "notifications"): on unless the file sets it
// to false.
bool local_preference_on(const std::optional<std::filesystem::path>& preferences_file, std::string_view key);

// One file attached to the draft; its bytes live in the attachment content store.
struct DraftAttachment {
  std::string content_id;  // "mail-attachment:blake3:" + 64 lower-case hex digits
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;

  bool operator==(const DraftAttachment&) const = default;
};

struct DraftData {
  std::string to;  // as typed, comma-separated
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> html_body;     // absent for a plain-text draft
  std::optional<std::string> calendar_ics;  // an acceptable invitation (doc/invitation.hpp)
  std::vector<DraftAttachment> attachments;
  // The message this one answers, so the recipient's client threads it (RFC 5322 §3.6.4): the
  // parent's Message-ID, and the identifiers of its thread separated by single spaces.
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;

  bool operator==(const DraftData&) const = default;
};
// The message identifiers ("<left@right>", printable ASCII without spaces or brackets inside) of a
// header text, joined by single spaces; anything else is left out. At most `limit` identifiers (0:
// no limit): the first, then the last limit − 1, as long reference chains are trimmed (RFC 5322
// §3.6.4 allows leaving out the middle of a thread).
std::string message_id_list(std::string_view text, std::size_t limit = 20);
// Keeps of the draft's threading only what may reach a header: one well-formed parent identifier
// and at most 20 of the thread; an empty result is absent.
void clean_draft_threading(DraftData& draft);
std::string encode_draft(const DraftData& draft);
Result<DraftData> decode_draft(std::string_view json);
// The JSON array of DraftAttachment objects kept as the draft's "attachments" text.
std::string encode_draft_attachments(const std::vector<DraftAttachment>& attachments);
Result<std::vector<DraftAttachment>> decode_draft_attachments(std::string_view json);

// Attachment limits shared by the draft and the content store.
inline constexpr std::string_view kContentKeyPrefix = "mail-attachment:blake3:";
inline constexpr std::uint64_t kMaxAttachmentBytes = 33554432;     // 32 MiB per file
inline constexpr std::size_t kMaxDraftAttachments = 16;
inline constexpr std::uint64_t kMaxDraftAttachmentBytes = 134217728;  // 128 MiB per draft

// The prefix followed by exactly 64 lower-case hexadecimal digits.
bool is_content_key(std::string_view text);
// Checked before any use: a content key, a file name of 1–180 characters without "/" or "\" that is
// not "." or "..", a media type of at most 127 characters containing "/", at most 32 MiB.
bool is_valid_draft_attachment(const DraftAttachment& attachment);
// The draft attachment rule (every load and save): in order, keep at most 16 valid attachments
// with distinct content ids whose sizes sum to at most 128 MiB (a later, smaller one may still fit).
std::vector<DraftAttachment> clean_draft_attachments(const std::vector<DraftAttachment>& attachments);

}  // namespace vemo::mail
