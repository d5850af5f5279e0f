// The engine's IMAP tasks over the IMAP library (RFC 3501, RFC 4315 UID EXPUNGE, RFC 6851 MOVE).
#include "engine/imap_tasks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "engine/server_folders.hpp"
#include "ingest/message_ingest.hpp"
#include "validate/error_classification.hpp"

namespace vemo::mail {
namespace {

constexpr std::uint16_t kImapsPort = 993;
constexpr std::uint16_t kImapPort = 143;

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

bool has_flag(const std::optional<std::vector<std::string>>& flags, std::string_view wanted) {
  if (!flags) return false;
  return std::any_of(flags->begin(), flags->end(), [&](const std::string& f) {
    return f.size() == wanted.size() && std::equal(f.begin(), f.end(), wanted.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::int64_t now_minutes() {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds / 60;
}

// A server gone silent reads as the network sentence; the other IMAP errors keep the client's text.
std::string task_error(const Error& error) {
  if (error.code == imap::kErrTimeout) return classify_network_error(error.message);
  return error.message;
}

// The bytes a parsed message keeps: its texts and the contents of its parts.
std::size_t ingested_bytes(const MailMessage& m) {
  std::size_t n = m.subject.size() + m.text_body.size() + (m.html_body ? m.html_body->size() : 0);
  for (const auto* parts : {&m.attachments, &m.inline_parts}) {
    for (const AttachmentMeta& a : *parts) n += a.filename.size() + a.content.size();
  }
  return n;
}

std::string megabytes(std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

// LOGOUT's outcome never changes a task's result.
asio::awaitable<void> logout_quietly(imap::Client& client) { (void)co_await client.logout(); }

constexpr std::string_view kNotFound = "message not found on the server";
constexpr std::string_view kContradiction =
    "the server's answers about this folder contradict each other; nothing was changed";

// The cached UIDs (ascending) that fall in any of `ranges`. The ranges are sorted and merged, then
// walked alongside the UIDs once: O(n + r log r) however many ranges the server sent, and however
// it split, repeated or overlapped them.
std::vector<std::uint32_t> cached_uids_in(const std::vector<std::uint32_t>& uids, imap::UidRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::size_t merged = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (merged > 0 && std::uint64_t(ranges[i].first) <= std::uint64_t(ranges[merged - 1].second) + 1) {
      ranges[merged - 1].second = std::max(ranges[merged - 1].second, ranges[i].second);
    } else {
      ranges[merged++] = ranges[i];
    }
  }
  ranges.resize(merged);
  std::vector<std::uint32_t> out;
  std::size_t r = 0;
  for (std::uint32_t uid : uids) {
    while (r < ranges.size() && ranges[r].second < uid) ++r;
    if (r == ranges.size()) break;
    if (ranges[r].first <= uid) out.push_back(uid);
  }
  return out;
}

// Finds the message's UID by its Message-ID in the selected mailbox.
asio::awaitable<Result<std::uint32_t>> locate(imap::Client& client, const MailMessage& message) {
  static const std::string kNoMessageId = "message has no Message-ID to locate it on the server";
  if (!message.message_id || message.message_id->empty()) co_return fail(kNoMessageId);
  std::string id = *message.message_id;
  std::erase(id, '"');
  // A NUL cannot travel in an IMAP string at all; such an identifier cannot be searched for.
  if (id.empty() || id.find('\0') != std::string::npos) co_return fail(kNoMessageId);
  imap::SearchKey key = imap::search::Header{"MESSAGE-ID", std::move(id)};
  auto uids = co_await client.uid_search(std::move(key));
  if (!uids) co_return fail(task_error(uids.error()));
  if (uids->empty()) co_return fail(std::string(kNotFound));
  co_return uids->front();
}

// Opens a session and selects the mailbox of the message's folder, then locates the message.
struct LocatedMessage {
  std::unique_ptr<imap::Client> client;
  std::uint32_t uid = 0;
};
asio::awaitable<Result<LocatedMessage>> open_and_locate(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                                        MailMessage message, std::string mailbox) {
  if (mailbox.empty()) mailbox = message_mailbox(message);
  auto client = co_await open_session(ctx, std::move(config), std::move(credential));
  if (!client) co_return fail(task_error(client.error()));
  auto selected = co_await (*client)->select(mailbox);
  if (!selected) co_return fail(task_error(selected.error()));
  auto uid = co_await locate(**client, message);
  if (!uid) co_return fail(uid.error().message);
  co_return LocatedMessage{std::move(*client), *uid};
}

FetchedMessageInfo fetched_info(const imap::FetchData& item, FolderRole role, std::int64_t fallback) {
  FetchedMessageInfo info;
  info.folder = role;
  info.seen = has_flag(item.flags, "\\Seen");
  info.flagged = has_flag(item.flags, "\\Flagged");
  info.date_seconds = item.internal_date_seconds;
  info.uid = item.uid.value_or(0);
  info.fallback_minutes = fallback;
  return info;
}

// Where the messages of one mailbox of one account are fetched to: "message-<hash>-" names them,
// then the UIDVALIDITY and the UID.
std::string spool_prefix(const std::string& account, std::string_view mailbox) {
  return "message-" + qdoc::blake3_hex(account + '\n' + std::string(mailbox)).substr(0, 24) + "-";
}

// Brings the file of one message up to its end in pieces, going on from what an earlier fetch left
// in it. The file ends where the server's pieces end, never more than a piece past the size the
// server announced (`size`), so a server can't fill the disk with one endless message.
asio::awaitable<Result<void>> fetch_to_file(const ImapTaskContext& ctx, imap::Client& session, std::uint32_t uid,
                                            std::uint64_t size, const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return fail("couldn’t keep a message being fetched: " + std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::uint64_t have = static_cast<std::uint64_t>(lseek(fd, 0, SEEK_END));
  for (;;) {
    auto piece = co_await session.uid_fetch_piece(uid, have, ctx.piece_bytes);
    if (!piece) co_return fail(task_error(piece.error()));
    for (std::size_t written = 0; written < piece->size();) {
      const ssize_t n = write(fd, piece->data() + written, piece->size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return fail("couldn’t keep a message being fetched: " + std::string(std::strerror(errno)));
      written += static_cast<std::size_t>(n);
    }
    have += piece->size();
    if (piece->size() < ctx.piece_bytes) co_return Result<void>{};
    if (have > size + ctx.piece_bytes || have > ctx.max_message_bytes)
      co_return fail(std::string("the server sent more of a message than its size; the fetch was stopped"));
  }
}

// UID FETCH of the bodies of `window` (highest first). Each message is ingested as soon as it
// arrives, so only one raw body is held at a time; the client passes on only the requested UIDs,
// each body once. With a blob store, messages over the large size are fetched in pieces into a
// file (named by `spool` and the UID) and ingested from there, their large attachments going to
// the store; the files are removed once every message is in.
asio::awaitable<Result<std::vector<MailMessage>>> fetch_bodies(const ImapTaskContext& ctx, imap::Client& session,
                                                               const std::vector<std::uint32_t>& window,
                                                               FolderRole role, const std::string& custom_folder,
                                                               std::int64_t fallback, const std::string& spool = {},
                                                               std::uint32_t uid_validity = 0) {
  std::vector<MailMessage> messages;
  std::size_t held = 0;
  bool over = false;
  auto keep = [&](std::optional<MailMessage> message) {
    if (!message || over) return;
    message->custom_folder = custom_folder;
    held += ingested_bytes(*message);
    if (held > ctx.max_fetch_bytes) {
      over = true;
      messages.clear();
      messages.shrink_to_fit();
      return;
    }
    messages.push_back(std::move(*message));
  };

  std::vector<std::uint32_t> whole = window;
  std::vector<imap::FetchData> large;
  std::optional<std::filesystem::path> incoming;
  if (ctx.blobs && !spool.empty() && !window.empty()) {
    auto folder = ctx.blobs->incoming_folder();
    if (!folder) co_return fail(folder.error().message);
    incoming = *folder;
    auto sizes = co_await session.uid_fetch_sizes(window);
    if (!sizes) co_return fail(task_error(sizes.error()));
    std::unordered_set<std::uint32_t> pieces;
    for (imap::FetchData& item : *sizes) {
      if (*item.size <= ctx.large_message_bytes) continue;
      pieces.insert(*item.uid);
      if (*item.size > ctx.max_message_bytes) {
        log::warn("mail: a message larger than the largest taken was not fetched", {{"bytes", std::to_string(*item.size)}});
        continue;
      }
      large.push_back(std::move(item));
    }
    std::erase_if(whole, [&](std::uint32_t uid) { return pieces.contains(uid); });
  }

  std::size_t arrived = 0;
  if (!whole.empty()) {
    auto fetched = co_await session.uid_fetch_messages(whole, [&](imap::FetchData item) {
      if (!item.body) return;
      ++arrived;
      // Past the bound the rest of the answer is still read off the connection, but nothing of it
      // is parsed or kept.
      if (over) return;
      keep(parse_fetched_message(*item.body, fetched_info(item, role, fallback)));
    });
    if (!fetched) co_return fail(task_error(fetched.error()));
    // A completion without any of the messages it was asked for is not "up to date".
    if (arrived == 0) co_return fail(std::string("the server did not send the requested messages"));
  }

  if (incoming) {
    const std::string named = spool + std::to_string(uid_validity) + "-";
    std::shared_ptr<const qdoc::BlobStore> blobs = ctx.blobs;
    PartSpill spill{ctx.spill_part_bytes, *incoming, [blobs](const std::filesystem::path& part) -> std::optional<std::string> {
                      auto key = blobs->adopt(part);
                      if (!key) {
                        log::warn("mail: could not keep an attachment", {{"error", key.error().message}});
                        return std::nullopt;
                      }
                      return std::string(kContentKeyPrefix) + *key;
                    }};
    for (const imap::FetchData& item : large) {
      if (over) break;
      const std::filesystem::path file = *incoming / (named + std::to_string(*item.uid));
      if (auto got = co_await fetch_to_file(ctx, session, *item.uid, *item.size, file); !got) co_return fail(got.error());
      keep(parse_fetched_file(file, fetched_info(item, role, fallback), spill));
    }
  }
  if (over) {
    co_await logout_quietly(session);
    co_return fail("the newest messages of this folder hold more than " + megabytes(ctx.max_fetch_bytes) +
                   " together; the fetch was stopped");
  }
  // Every message is in: the files of this mailbox (also those an older fetch left for messages
  // since gone) are no longer needed.
  if (incoming) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*incoming, ec)) {
      if (entry.path().filename().string().starts_with(spool)) std::filesystem::remove(entry.path(), ec);
    }
  }
  co_return messages;
}

}  // namespace

Result<std::shared_ptr<imap::TlsContext>> imap_tls_context(std::shared_ptr<const net::ClientConfig> config) {
  if (!config) return fail(std::string("no TLS client configuration"));
  imap::TlsPolicy policy{
      [config](ssl_ctx_st* ctx) { return config->apply(ctx); },
      [config](ssl_st* ssl, std::string_view host) { return config->prepare_connection(ssl, host); },
  };
  return imap::TlsContext::create(std::move(policy));
}

std::string_view role_mailbox(FolderRole role) { return folder_role_default_mailbox(role); }

std::string message_mailbox(const MailMessage& message) {
  if (message.folder == FolderRole::Custom) return std::string(server_folder_mailbox(message.custom_folder).value_or(""));
  return std::string(role_mailbox(message.folder));
}

imap::SearchKey role_search_key(FolderRole role) {
  if (role == FolderRole::Starred) return imap::search::Flagged{};
  return imap::search::All{};
}

asio::awaitable<Result<std::unique_ptr<imap::Client>>> open_session(ImapTaskContext ctx, StoredConfig config,
                                                                    Credential credential) {
  std::string host = trim(config.imap_host);
  if (host.empty()) co_return fail(std::string("no IMAP host"));
  std::uint16_t port = config.imap_port == 0 ? (config.imap_tls ? kImapsPort : kImapPort) : config.imap_port;

  // TLS from the first byte, or after a STARTTLS the server must offer; never plain text.
  // (No co_await inside a conditional expression: GCC 12 destroys its result too early.)
  Result<std::unique_ptr<imap::Client>> client = fail(std::string("not connected"));
  if (config.imap_tls)
    client = co_await imap::Client::connect_tls(ctx.executor, host, port, ctx.tls, ctx.limits, ctx.timeouts);
  else
    client = co_await imap::Client::connect_starttls(ctx.executor, host, port, ctx.tls, ctx.limits, ctx.timeouts);
  if (!client) {
    if (client.error().code == imap::kErrServerName) co_return fail("invalid IMAP host name: " + client.error().message);
    co_return fail(classify_network_error(client.error().message));
  }
  Result<void> login;
  if (credential.kind == Credential::Kind::oauth_bearer) {
    login = co_await (*client)->authenticate_xoauth2(credential.username, credential.secret);
  } else {
    login = co_await (*client)->login(credential.username, credential.secret);
  }
  if (!login) co_return fail(classify_network_error(login.error().message));
  co_return std::move(*client);
}

asio::awaitable<Result<std::vector<ServerFolder>>> list_folders(ImapTaskContext ctx, StoredConfig config,
                                                                Credential credential) {
  auto client = co_await open_session(ctx, std::move(config), std::move(credential));
  if (!client) co_return fail(task_error(client.error()));
  auto listed = co_await (*client)->list("", "*");
  if (!listed) co_return fail(task_error(listed.error()));
  co_await logout_quietly(**client);
  co_return server_folders(*listed);
}

namespace {

// A session for fetching a role's folder: its mailbox (the role's default when none is given) and
// the custom folder id its messages are filed under.
struct FolderSession {
  std::unique_ptr<imap::Client> client;
  std::string mailbox;
  std::string custom_folder;
};
asio::awaitable<Result<FolderSession>> open_folder_session(const ImapTaskContext& ctx, StoredConfig config,
                                                           Credential credential, FolderRole role, std::string mailbox) {
  if (mailbox.empty()) mailbox = role_mailbox(role);
  if (mailbox.empty()) co_return fail(std::string("this folder is not on the server"));
  std::string custom_folder = role == FolderRole::Custom ? server_folder_id(mailbox) : std::string();
  auto client = co_await open_session(ctx, std::move(config), std::move(credential));
  if (!client) co_return fail(task_error(client.error()));
  co_return FolderSession{std::move(*client), std::move(mailbox), std::move(custom_folder)};
}

}  // namespace

asio::awaitable<Result<std::vector<MailMessage>>> fetch_folder(ImapTaskContext ctx, StoredConfig config,
                                                               Credential credential, FolderRole role,
                                                               std::string mailbox) {
  std::int64_t fallback = now_minutes();
  const std::string account = MailCache::account_identity(config);
  auto opened = co_await open_folder_session(ctx, std::move(config), std::move(credential), role, mailbox);
  if (!opened) co_return fail(opened.error());
  mailbox = opened->mailbox;
  const std::string custom_folder = opened->custom_folder;
  auto& session = *opened->client;
  auto selected = co_await session.select(mailbox);
  if (!selected) co_return fail(task_error(selected.error()));
  auto uids = co_await session.uid_search(role_search_key(role));
  if (!uids) co_return fail(task_error(uids.error()));
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  // Every message of the mailbox has a UID; a search of all of them that lists fewer than the
  // mailbox holds lost its answer (a server completing the search before sending it).
  if (!std::holds_alternative<imap::search::Flagged>(role_search_key(role)) && uids->size() < session.exists())
    co_return fail(std::string(kContradiction));
  if (uids->empty()) {
    co_await logout_quietly(session);
    co_return std::vector<MailMessage>{};
  }
  // The highest 50 UIDs, listed highest first as an explicit set (never a range).
  std::vector<std::uint32_t> window(uids->rbegin(), uids->rbegin() + std::min(kFetchWindow, uids->size()));
  auto messages = co_await fetch_bodies(ctx, session, window, role, custom_folder, fallback,
                                       spool_prefix(account, mailbox), selected->uid_validity);
  if (!messages) co_return fail(messages.error());
  co_await logout_quietly(session);
  co_return messages;
}

asio::awaitable<Result<FolderSync>> sync_folder(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                                FolderRole role, std::string mailbox, std::shared_ptr<MailCache> cache) {
  std::int64_t fallback = now_minutes();
  const std::string account = MailCache::account_identity(config);
  auto opened = co_await open_folder_session(ctx, std::move(config), std::move(credential), role, mailbox);
  if (!opened) co_return fail(opened.error());
  mailbox = opened->mailbox;
  const std::string custom_folder = opened->custom_folder;
  auto& session = *opened->client;
  if (session.capabilities().empty() || !session.has_capability("IMAP4REV1")) {
    if (auto asked = co_await session.capability(); !asked) co_return fail(task_error(asked.error()));
  }
  bool qresync = false;
  if (session.has_capability("QRESYNC")) {
    auto enabled = co_await session.enable("QRESYNC");
    if (!enabled && session.closed()) co_return fail(task_error(enabled.error()));
    qresync = enabled && std::find(enabled->begin(), enabled->end(), "QRESYNC") != enabled->end();
  }
  const bool condstore = qresync || session.has_capability("CONDSTORE");

  std::optional<CachedFolder> known = cache->folder(mailbox);
  auto cached = cache->entries(mailbox);
  if (!cached) co_return fail(cached.error());
  imap::SelectOptions options;
  if (qresync && known && known->uid_validity != 0 && known->highest_modseq != 0 && !cached->empty()) {
    options.qresync = imap::SelectOptions::Known{known->uid_validity, known->highest_modseq};
  } else {
    options.condstore = condstore;
  }
  auto selected = co_await session.select(mailbox, options);
  if (!selected) co_return fail(task_error(selected.error()));
  CachedFolder now{selected->uid_validity, selected->uid_next, selected->highest_modseq.value_or(0)};

  FolderSync out;
  // Another UIDVALIDITY: the UIDs the cache knows name other messages now (or none); the folder is
  // fetched as if for the first time.
  if (known && known->uid_validity != now.uid_validity) {
    for (const CachedEntry& e : *cached) out.vanished.push_back(e.id);
    if (auto reset = cache->reset_folder(mailbox); !reset) co_return fail(reset.error());
    cached->clear();
    known.reset();
    options = {};
  }

  std::unordered_map<std::uint32_t, const CachedEntry*> by_uid;
  for (const CachedEntry& e : *cached) by_uid.emplace(e.uid, &e);
  const std::uint32_t highest_known = cached->empty() ? 0 : cached->back().uid;
  std::vector<FlagUpdate> flag_updates;
  std::vector<std::uint32_t> removed;
  auto note_flags = [&](const imap::FetchData& f) {
    if (!f.uid || !f.flags) return;
    auto it = by_uid.find(*f.uid);
    if (it == by_uid.end()) return;
    const bool read = has_flag(f.flags, "\\Seen");
    const bool starred = has_flag(f.flags, "\\Flagged");
    if (read == it->second->read && starred == it->second->starred) return;
    flag_updates.push_back({*f.uid, read, starred});
    out.flags.push_back({it->second->id, read, starred});
  };
  auto note_removed = [&](std::uint32_t uid) {
    auto it = by_uid.find(uid);
    if (it == by_uid.end()) return;
    removed.push_back(uid);
    out.vanished.push_back(it->second->id);
    by_uid.erase(it);
  };

  // What the searches found in the mailbox, to hold against its size: a server that completes a
  // search before (or without) its data must not make the folder look emptied.
  std::optional<std::size_t> listed_up_to_known;  // UIDs 1..highest_known the mailbox has
  if (!cached->empty()) {
    const std::string known_range = "1:" + std::to_string(highest_known);
    std::vector<std::uint32_t> cached_uids;
    cached_uids.reserve(cached->size());
    for (const CachedEntry& e : *cached) cached_uids.push_back(e.uid);
    if (options.qresync && selected->highest_modseq) {
      // The server listed every change since the cached state while selecting.
      for (std::uint32_t uid : cached_uids_in(cached_uids, std::move(selected->vanished))) note_removed(uid);
      for (const imap::FetchData& f : selected->changed) note_flags(f);
    } else {
      std::vector<imap::FetchData> flags;
      if (condstore && known && known->highest_modseq != 0 && selected->highest_modseq) {
        if (*selected->highest_modseq != known->highest_modseq) {
          auto changed = co_await session.uid_fetch_flags(known_range, known->highest_modseq, false, cached_uids);
          if (!changed) co_return fail(task_error(changed.error()));
          flags = std::move(*changed);
        }
        // Without QRESYNC, expunged UIDs show only as missing from a search.
        auto present = co_await session.uid_search_set(known_range);
        if (!present) co_return fail(task_error(present.error()));
        std::sort(present->begin(), present->end());
        present->erase(std::unique(present->begin(), present->end()), present->end());
        if (!present->empty() && present->back() > highest_known) co_return fail(std::string(kContradiction));
        listed_up_to_known = present->size();
        for (std::uint32_t uid : cached_uids)
          if (!std::binary_search(present->begin(), present->end(), uid)) note_removed(uid);
      } else {
        // No modification sequences: the flags of every known UID, which also tells which are gone.
        auto all = co_await session.uid_fetch_flags(imap::uid_set_text(cached_uids), std::nullopt, false, cached_uids);
        if (!all) co_return fail(task_error(all.error()));
        std::unordered_set<std::uint32_t> still;
        for (const auto& f : *all) still.insert(*f.uid);
        // Every cached message gone from a mailbox that is not empty: worth a second question
        // before the cache is emptied.
        if (still.empty() && session.exists() > 0) {
          auto present = co_await session.uid_search_set(imap::uid_set_text(cached_uids));
          if (!present) co_return fail(task_error(present.error()));
          if (!present->empty()) co_return fail(std::string(kContradiction));
        }
        for (std::uint32_t uid : cached_uids)
          if (!still.contains(uid)) note_removed(uid);
        flags = std::move(*all);
      }
      for (const imap::FetchData& f : flags) note_flags(f);
    }
  }

  // Bodies only for UIDs the cache does not have: above the highest known one (all of them the
  // first time), the newest 50 of those.
  std::vector<std::uint32_t> fresh;
  const bool first_time = cached->empty();
  const bool maybe_new = first_time || now.uid_next == 0 || now.uid_next > highest_known + 1;
  // The mailbox's size must be accounted for by what the searches listed; when UIDNEXT says there
  // is nothing new but the known range falls short, the new range is searched too.
  const bool short_of_size = listed_up_to_known && *listed_up_to_known < session.exists();
  if (maybe_new || short_of_size) {
    Result<std::vector<std::uint32_t>> found;
    if (first_time) {
      found = co_await session.uid_search(role_search_key(role));
    } else {
      found = co_await session.uid_search_set(std::to_string(highest_known + 1) + ":*");
    }
    if (!found) co_return fail(task_error(found.error()));
    for (std::uint32_t uid : *found)
      if (uid > highest_known) fresh.push_back(uid);
  }
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  const bool whole_mailbox_listed = (first_time && !std::holds_alternative<imap::search::Flagged>(role_search_key(role))) ||
                                    listed_up_to_known.has_value();
  if (whole_mailbox_listed && listed_up_to_known.value_or(0) + fresh.size() < session.exists())
    co_return fail(std::string(kContradiction));
  std::vector<std::uint32_t> window(fresh.rbegin(), fresh.rbegin() + std::min(kFetchWindow, fresh.size()));
  auto messages = co_await fetch_bodies(ctx, session, window, role, custom_folder, fallback,
                                       spool_prefix(account, mailbox), now.uid_validity);
  if (!messages) co_return fail(messages.error());
  if (auto stored = cache->update(mailbox, now, *messages, flag_updates, removed); !stored)
    co_return fail(stored.error());
  out.messages = std::move(*messages);
  co_await logout_quietly(session);
  co_return out;
}

asio::awaitable<Result<OlderFetch>> fetch_older(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                                FolderRole role, std::string mailbox, std::uint32_t below_uid,
                                                std::shared_ptr<MailCache> cache) {
  std::int64_t fallback = now_minutes();
  const std::string account = MailCache::account_identity(config);
  auto opened = co_await open_folder_session(ctx, std::move(config), std::move(credential), role, mailbox);
  if (!opened) co_return fail(opened.error());
  mailbox = opened->mailbox;
  auto& session = *opened->client;
  auto selected = co_await session.select(mailbox);
  if (!selected) co_return fail(task_error(selected.error()));
  std::optional<CachedFolder> known;
  std::unordered_set<std::uint32_t> held;
  if (cache) {
    known = cache->folder(mailbox);
    if (known && known->uid_validity != selected->uid_validity)
      co_return fail(std::string("this folder was replaced on the server; refresh it first"));
    auto cached = cache->entries(mailbox);
    if (!cached) co_return fail(cached.error());
    for (const CachedEntry& e : *cached) held.insert(e.uid);
  }
  auto uids = co_await session.uid_search(role_search_key(role));
  if (!uids) co_return fail(task_error(uids.error()));
  std::sort(uids->begin(), uids->end());
  uids->erase(std::unique(uids->begin(), uids->end()), uids->end());
  // A search of the whole mailbox that lists fewer UIDs than it holds lost its answer: taking it
  // as is would end the folder's older mail too soon.
  if (!std::holds_alternative<imap::search::Flagged>(role_search_key(role)) && uids->size() < session.exists())
    co_return fail(std::string(kContradiction));
  // Mail that arrived after the folder's last sync is new mail, not older mail: the next sync
  // brings it (and announces it).
  const std::uint32_t synced_below = known ? known->uid_next : 0;
  std::vector<std::uint32_t> missing;
  for (std::uint32_t uid : *uids) {
    const bool older = cache ? !held.contains(uid) && (synced_below == 0 || uid < synced_below)
                             : below_uid == 0 || uid < below_uid;
    if (older) missing.push_back(uid);
  }
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::vector<std::uint32_t> window(missing.rbegin(), missing.rbegin() + std::min(kFetchWindow, missing.size()));
  OlderFetch out;
  out.complete = missing.size() <= kFetchWindow;
  auto messages = co_await fetch_bodies(ctx, session, window, role, opened->custom_folder, fallback,
                                       spool_prefix(account, mailbox), selected->uid_validity);
  if (!messages) co_return fail(messages.error());
  if (cache) {
    // The folder's resynchronisation state stays as the last sync left it.
    const CachedFolder state = known.value_or(CachedFolder{selected->uid_validity, 0, 0});
    if (auto stored = cache->update(mailbox, state, *messages, {}, {}); !stored) co_return fail(stored.error());
  }
  out.messages = std::move(*messages);
  co_await logout_quietly(session);
  co_return out;
}

asio::awaitable<Result<void>> watch_mailbox(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                            FolderRole role, std::string mailbox, std::chrono::milliseconds renewal,
                                            WatchHooks hooks) {
  auto opened = co_await open_folder_session(ctx, std::move(config), std::move(credential), role, mailbox);
  if (!opened) co_return fail(opened.error());
  auto& session = *opened->client;
  if (!session.has_capability("IDLE")) {
    if (auto asked = co_await session.capability(); !asked) co_return fail(task_error(asked.error()));
  }
  if (!session.has_capability("IDLE")) co_return fail(std::string(kNoIdle));
  // With CONDSTORE the mod-sequence tells a flag change made while no watch was connected.
  imap::SelectOptions options;
  options.condstore = session.has_capability("CONDSTORE") || session.has_capability("QRESYNC");
  auto selected = co_await session.select(opened->mailbox, options);
  if (!selected) co_return fail(task_error(selected.error()));
  hooks.attach(&session);
  // Mail may have arrived between the folder's last sync (or the watch's last connection) and
  // this SELECT; IDLE tells only what comes after it.
  if (hooks.connected(MailboxState{opened->mailbox, selected->uid_validity, selected->uid_next, selected->exists,
                                   selected->highest_modseq.value_or(0)}))
    hooks.changed();
  Result<void> outcome;
  while (!hooks.stopped()) {
    auto idled = co_await session.idle(renewal);
    if (!idled) {
      outcome = fail(task_error(idled.error()));
      break;
    }
    // A change made between two IDLEs may be told only at the next command.
    if (!*idled && !hooks.stopped()) {
      idled = co_await session.noop();
      if (!idled) {
        outcome = fail(task_error(idled.error()));
        break;
      }
    }
    if (*idled) hooks.changed();
  }
  hooks.attach(nullptr);
  if (outcome) co_await logout_quietly(session);
  co_return outcome;
}

asio::awaitable<Result<void>> write_flags(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                          MailMessage message, std::string mailbox) {
  bool read = message.read;
  bool starred = message.starred;
  auto located = co_await open_and_locate(ctx, std::move(config), std::move(credential), std::move(message),
                                          std::move(mailbox));
  if (!located) co_return fail(task_error(located.error()));
  auto& session = *located->client;
  // Both stores are always sent, whichever state changed.
  const std::vector<std::string> seen{"\\Seen"};
  const std::vector<std::string> flagged{"\\Flagged"};
  auto r = co_await session.uid_store(located->uid, read ? imap::StoreMode::add : imap::StoreMode::remove, seen);
  if (!r) co_return fail(task_error(r.error()));
  r = co_await session.uid_store(located->uid, starred ? imap::StoreMode::add : imap::StoreMode::remove, flagged);
  if (!r) co_return fail(task_error(r.error()));
  co_await logout_quietly(session);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> move_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                           MailMessage message, FolderRole target, std::string mailbox,
                                           std::string target_mailbox) {
  if (target_mailbox.empty()) target_mailbox = role_mailbox(target);
  if (target_mailbox.empty()) co_return fail(std::string("this folder is not on the server"));
  if (mailbox.empty()) mailbox = message_mailbox(message);
  MailMessage wanted;  // what locate needs, without the message's contents
  wanted.message_id = message.message_id;
  auto located = co_await open_and_locate(ctx, std::move(config), std::move(credential), std::move(message), mailbox);
  if (!located) co_return fail(task_error(located.error()));
  auto& session = *located->client;
  const std::uint32_t uid = located->uid;
  if (session.capabilities().empty()) {
    if (auto asked = co_await session.capability(); !asked) co_return fail(task_error(asked.error()));
  }
  if (session.has_capability("MOVE")) {
    auto moved = co_await session.uid_move(uid, target_mailbox);
    if (!moved) co_return fail(task_error(moved.error()));
    co_await logout_quietly(session);
    co_return Result<void>{};
  }
  // Without MOVE, RFC 6851 §3.3: copy, mark \Deleted, then expunge. Only UID EXPUNGE (UIDPLUS) is
  // limited to this message; a plain EXPUNGE is sent only when no other message of the mailbox is
  // marked \Deleted, so that nothing else is removed with it. That is checked before copying.
  const bool uidplus = session.has_capability("UIDPLUS");
  auto marked = co_await session.uid_search(imap::search::Deleted{});
  if (!marked) co_return fail(task_error(marked.error()));
  if (!uidplus && std::any_of(marked->begin(), marked->end(), [&](std::uint32_t u) { return u != uid; }))
    co_return fail(std::string("server cannot move this message without removing other deleted messages"));
  // A message already marked \Deleted may be left from an earlier attempt that copied it and then
  // failed to expunge: when the target holds it, copying again would leave two there.
  bool copied_before = false;
  if (std::find(marked->begin(), marked->end(), uid) != marked->end()) {
    auto in_target = co_await session.select(target_mailbox);
    if (!in_target) co_return fail(task_error(in_target.error()));
    auto found = co_await locate(session, wanted);
    if (!found && found.error().message != kNotFound) co_return fail(found.error().message);
    copied_before = found.has_value();
    auto back = co_await session.select(mailbox);
    if (!back) co_return fail(task_error(back.error()));
  }
  if (!copied_before) {
    auto copied = co_await session.uid_copy(uid, target_mailbox);
    if (!copied) co_return fail(task_error(copied.error()));
  }
  const std::vector<std::string> deleted{"\\Deleted"};
  auto stored = co_await session.uid_store(uid, imap::StoreMode::add_silent, deleted);
  if (!stored) co_return fail(task_error(stored.error()));
  Result<void> expunged;
  if (uidplus) {
    expunged = co_await session.uid_expunge(uid);
  } else {
    expunged = co_await session.expunge();
  }
  if (!expunged) co_return fail(task_error(expunged.error()));
  co_await logout_quietly(session);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> purge_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                            MailMessage message, std::string mailbox) {
  auto located = co_await open_and_locate(ctx, std::move(config), std::move(credential), std::move(message),
                                          std::move(mailbox));
  if (!located) co_return fail(task_error(located.error()));
  auto& session = *located->client;
  const std::uint32_t uid = located->uid;
  if (session.capabilities().empty()) {
    if (auto asked = co_await session.capability(); !asked) co_return fail(task_error(asked.error()));
  }
  // UID EXPUNGE of this UID alone (RFC 4315) needs UIDPLUS. Without it a plain EXPUNGE, which
  // removes every message marked \Deleted, is sent only when no other message of the mailbox is
  // marked so; that is checked before this one is marked.
  const bool uidplus = session.has_capability("UIDPLUS");
  if (!uidplus) {
    auto marked = co_await session.uid_search(imap::search::Deleted{});
    if (!marked) co_return fail(task_error(marked.error()));
    if (std::any_of(marked->begin(), marked->end(), [&](std::uint32_t u) { return u != uid; }))
      co_return fail(std::string("server cannot safely expunge this message: other messages of the folder are marked "
                                 "deleted and the server cannot expunge one message alone"));
  }
  const std::vector<std::string> deleted{"\\Deleted"};
  auto stored = co_await session.uid_store(uid, imap::StoreMode::add_silent, deleted);
  if (!stored) co_return fail(task_error(stored.error()));
  Result<void> expunged;
  if (uidplus)
    expunged = co_await session.uid_expunge(uid);
  else
    expunged = co_await session.expunge();
  if (!expunged) {
    if (expunged.error().code == imap::kErrTimeout) co_return fail(task_error(expunged.error()));
    co_return fail("server cannot safely expunge this message: " + expunged.error().message);
  }
  co_await logout_quietly(session);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> append_message(ImapTaskContext ctx, StoredConfig config, Credential credential,
                                             FolderRole role, std::string mailbox, std::string message,
                                             std::string message_id) {
  if (mailbox.empty()) mailbox = std::string(role_mailbox(role));
  if (message.size() > kMaxAppendBytes)
    co_return fail("the message is larger than " + megabytes(kMaxAppendBytes) + " and was not stored on the server");
  auto client = co_await open_session(ctx, std::move(config), std::move(credential));
  if (!client) co_return fail(task_error(client.error()));
  auto& session = **client;
  const std::vector<std::string> flags = role == FolderRole::Drafts ? std::vector<std::string>{"\\Seen", "\\Draft"}
                                                                    : std::vector<std::string>{"\\Seen"};
  auto appended = co_await session.append(mailbox, flags, std::move(message));
  if (!appended) {
    if (appended.error().code == imap::kErrTryCreate)
      co_return fail("the server has no folder \u201c" + mailbox + "\u201d to keep the message in");
    co_return fail(task_error(appended.error()));
  }
  std::erase(message_id, '"');
  if (role == FolderRole::Drafts && !message_id.empty() && message_id.find('\0') == std::string::npos) {
    // The draft saved before this one has the same Message-ID: the newest copy (the one just
    // appended, or the highest UID when the server does not say) is kept, the others go.
    auto selected = co_await session.select(mailbox);
    if (!selected) co_return fail(task_error(selected.error()));
    // A named key: a temporary built inside the co_await expression is freed twice by g++ 12.
    imap::SearchKey key = imap::search::Header{"MESSAGE-ID", message_id};
    auto uids = co_await session.uid_search(std::move(key));
    if (!uids) co_return fail(task_error(uids.error()));
    std::sort(uids->begin(), uids->end());
    const std::uint32_t keep = appended->uid.value_or(uids->empty() ? 0 : uids->back());
    std::erase(*uids, keep);
    const std::vector<std::string> deleted{"\\Deleted"};
    for (std::uint32_t uid : *uids) {
      auto stored = co_await session.uid_store(uid, imap::StoreMode::add_silent, deleted);
      if (!stored) co_return fail(task_error(stored.error()));
      if (!session.has_capability("UIDPLUS")) continue;
      auto expunged = co_await session.uid_expunge(uid);
      if (!expunged) co_return fail(task_error(expunged.error()));
    }
  }
  co_await logout_quietly(session);
  co_return Result<void>{};
}

}  // namespace vemo::mail
