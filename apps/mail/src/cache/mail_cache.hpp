// The offline cache of one account: the messages fetched from its server (headers, bodies,
// attachment contents up to a size limit) and, per server mailbox, what a resynchronisation starts
// from (UIDVALIDITY, UIDNEXT, HIGHESTMODSEQ). SQLite in WAL mode, every change one transaction.
// It is a cache: deleting it loses nothing the server or the local document holds, so a file that
// is damaged or written by another version is set aside and a new one made.
//
// One object may be used from several threads; its calls are serialised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {

// What a resynchronisation of a mailbox starts from; zeros when the server gave none.
struct CachedFolder {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint64_t highest_modseq = 0;

  bool operator==(const CachedFolder&) const = default;
};

// One cached message of a mailbox, without its contents.
struct CachedEntry {
  std::uint32_t uid = 0;
  MessageId id;
  bool read = false;
  bool starred = false;
};

// A flag change the server reported for a cached UID.
struct FlagUpdate {
  std::uint32_t uid = 0;
  bool read = false;
  bool starred = false;
};

// Attachments larger than this are cached without their contents unless the user sets another
// limit ("cache_attachment_limit_mb" in mail-local.json).
inline constexpr std::uint64_t kDefaultCacheAttachmentLimit = 25u * 1024 * 1024;

// The limit the user chose in mail-local.json ("cache_attachment_limit_mb", a whole number of
// megabytes, 0 keeps no attachment contents); the default when the file or the setting is absent
// or not such a number.
std::uint64_t cache_attachment_limit(const std::optional<std::filesystem::path>& preferences_file);

class MailCache {
 public:
  // Opens (or makes) the cache file of `account` (account_identity of its configuration); its
  // folder is made private (0700) and the file 0600, and a symbolic link there, at the folder
  // above it or at the file is refused. A file that is not a cache of this version, is damaged or
  // was made for another account is renamed to "<name>.set-aside" (replacing an older one) and a
  // new cache is made. A file found damaged later, by any read or write, is set aside the same way
  // and an empty cache takes its place.
  static Result<std::shared_ptr<MailCache>> open(const std::filesystem::path& file,
                                                 std::uint64_t attachment_limit = kDefaultCacheAttachmentLimit,
                                                 std::string account = {});
  // Who a cache belongs to: the account's address, its server and its user name.
  static std::string account_identity(const StoredConfig& config);
  // $XDG_CACHE_HOME/vemo/mail (or ~/.cache/vemo/mail); none without a home.
  static std::optional<std::filesystem::path> default_folder();
  // The cache file of an account in `folder`: named by a hash of its address, server and user name,
  // so nothing of the account's text reaches the path.
  static std::filesystem::path file_for(const std::filesystem::path& folder, const StoredConfig& config);
  // Deletes a cache file with its journal files (and one set aside); nothing when there is none.
  static Result<void> remove_files(const std::filesystem::path& file);

  ~MailCache();
  MailCache(const MailCache&) = delete;
  MailCache& operator=(const MailCache&) = delete;

  // Why the previous file was set aside, at open or since, if it was.
  const std::optional<std::string>& set_aside_reason() const { return set_aside_reason_; }

  std::optional<CachedFolder> folder(std::string_view mailbox);
  // Every cached message of the mailbox, by ascending UID.
  Result<std::vector<CachedEntry>> entries(std::string_view mailbox);
  // The whole message, with its flags as last seen on the server.
  std::optional<MailMessage> message(std::string_view mailbox, std::uint32_t uid);

  // One transaction: the folder's new state, messages added (each with its uid), flag changes and
  // UIDs gone. Messages are kept as given, attachment contents over the limit left out.
  Result<void> update(std::string_view mailbox, const CachedFolder& state, std::span<const MailMessage> added,
                      std::span<const FlagUpdate> flags, std::span<const std::uint32_t> removed);
  // Forgets the mailbox (its UIDVALIDITY changed): its state and every message.
  Result<void> reset_folder(std::string_view mailbox);

  // Streams every cached message to `sink`, newest first, one decoded row at a time; the number
  // handed over. Rows that do not decode are skipped.
  Result<std::size_t> for_each(const std::function<void(MailMessage&&)>& sink);

  // The path of the open file.
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  MailCache() = default;
  static Result<std::unique_ptr<Impl>> open_file(const std::filesystem::path& file, std::uint64_t attachment_limit,
                                                 std::string_view account, std::string& problem);
  void recover();
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
  std::string account_;
  std::optional<std::string> set_aside_reason_;
};

// The compact form a cached message is kept in, and back (none when the bytes are not one).
std::string encode_cached_message(const MailMessage& message, std::uint64_t attachment_limit);
std::optional<MailMessage> decode_cached_message(std::string_view bytes);

}  // namespace vemo::mail
