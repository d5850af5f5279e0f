// A large server mailbox and an account cache that already holds all of it, as left by a client
// that synchronised the whole mailbox before: what resynchronisation tests and benchmarks start
// from. The messages go straight into Dovecot's maildir (fast); the cache is filled by fetching
// each of them once over IMAP and ingesting it, the way the engine stores what it fetches.
#pragma once

#include <asio/io_context.hpp>

#include <string>

#include "base/result.hpp"
#include "cache/mail_cache.hpp"
#include "dovecot_server.hpp"
#include "imap/client.hpp"
#include "ingest/message_ingest.hpp"
#include "run_task.hpp"

namespace vemo::mail::testing {

// The Message-ID header of the n-th message fill_mailbox puts in (n from 1).
inline std::string bulk_message_id(int n) { return "<bulk-" + std::to_string(n) + "@cache.test>"; }

// Puts `count` small messages into the mailbox, every seventh one read, every eleventh starred.
inline void fill_mailbox(DovecotServer& server, const std::string& mailbox, int count) {
  for (int n = 1; n <= count; ++n) {
    std::string flags = std::string(n % 7 == 0 ? "S" : "") + (n % 11 == 0 ? "F" : "");
    server.add_message(mailbox, make_test_message(bulk_message_id(n), "Bulk message " + std::to_string(n),
                                                  "Line one of message " + std::to_string(n) + ".\r\n"),
                       flags);
  }
}

// Fetches every message of `mailbox` (an Inbox) and stores them in the cache with the mailbox's
// UIDVALIDITY, UIDNEXT and HIGHESTMODSEQ (0 without CONDSTORE); the number stored.
inline Result<std::size_t> cache_whole_mailbox(const DovecotServer& server, MailCache& cache,
                                               const std::string& mailbox) {
  asio::io_context io;
  auto tls = imap::TlsContext::create(imap::TlsSettings{server.ca_file()});
  if (!tls) return fail(tls.error());
  auto client = imap::testing::run_task(io, imap::Client::connect_tls(io.get_executor(), "127.0.0.1", server.port(), *tls));
  if (!client) return fail(client.error());
  auto& session = **client;
  if (auto login = imap::testing::run_task(io, session.login(server.user(), server.password())); !login)
    return fail(login.error());
  if (auto caps = imap::testing::run_task(io, session.capability()); !caps) return fail(caps.error());
  imap::SelectOptions options;
  options.condstore = session.has_capability("CONDSTORE");
  auto selected = imap::testing::run_task(io, session.select(mailbox, options));
  if (!selected) return fail(selected.error());
  auto uids = imap::testing::run_task(io, session.uid_search(imap::search::All{}));
  if (!uids) return fail(uids.error());
  std::vector<MailMessage> messages;
  messages.reserve(uids->size());
  auto fetched = imap::testing::run_task(io, session.uid_fetch_messages(*uids, [&](imap::FetchData item) {
    if (!item.body || !item.uid) return;
    FetchedMessageInfo info;
    info.uid = *item.uid;
    info.date_seconds = item.internal_date_seconds;
    if (item.flags) {
      for (const std::string& f : *item.flags) {
        info.seen = info.seen || f == "\\Seen";
        info.flagged = info.flagged || f == "\\Flagged";
      }
    }
    if (auto m = parse_fetched_message(*item.body, info)) messages.push_back(std::move(*m));
  }));
  if (!fetched) return fail(fetched.error());
  (void)imap::testing::run_task(io, session.logout());
  CachedFolder state{selected->uid_validity, selected->uid_next, selected->highest_modseq.value_or(0)};
  if (auto stored = cache.update(mailbox, state, messages, {}, {}); !stored) return fail(stored.error());
  return messages.size();
}

}  // namespace vemo::mail::testing
