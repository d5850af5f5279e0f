// A large server mailbox and an account cache that already holds all of it, as left by a client
// that synchronised the whole mailbox before: what resynchronisation tests and benchmarks start
// from. The messages go straight into Dovecot's maildir and the cache gets their records with the
// server's UIDs and flags, without fetching their bodies (a resync never reads those), so that a
// mailbox of 10,000 is ready in seconds.
#pragma once

#include <asio/io_context.hpp>

#include <string>

#include "base/result.hpp"
#include "cache/mail_cache.hpp"
#include "dovecot_server.hpp"
#include "imap/client.hpp"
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

// Stores every message fill_mailbox put into the (until then empty) `mailbox`, an Inbox, in the
// cache with the mailbox's UIDVALIDITY, UIDNEXT and HIGHESTMODSEQ (0 without CONDSTORE) and the
// flags the server has, as a sync that fetched them all would have left it. Only the UIDs and
// flags come from the server: a fresh maildir numbers the messages in the order they were put in,
// which is checked. The number stored.
inline Result<std::size_t> cache_filled_mailbox(const DovecotServer& server, MailCache& cache,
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
  auto flags = imap::testing::run_task(io, session.uid_fetch_flags("1:*"));
  if (!flags) return fail(flags.error());
  (void)imap::testing::run_task(io, session.logout());
  std::vector<MailMessage> messages;
  messages.reserve(flags->size());
  for (const imap::FetchData& item : *flags) {
    if (!item.uid || *item.uid != messages.size() + 1) return fail(std::string("the mailbox is not numbered in order"));
    MailMessage m;
    m.uid = *item.uid;
    m.message_id = bulk_message_id(static_cast<int>(m.uid));
    m.id = message_id_from_header(*m.message_id);
    m.subject = "Bulk message " + std::to_string(m.uid);
    m.sender = {"bob@example.com", "Bob Sender"};
    m.folder = FolderRole::Inbox;
    for (const std::string& f : item.flags.value_or(std::vector<std::string>{})) {
      m.read = m.read || f == "\\Seen";
      m.starred = m.starred || f == "\\Flagged";
    }
    messages.push_back(std::move(m));
  }
  CachedFolder state{selected->uid_validity, selected->uid_next, selected->highest_modseq.value_or(0)};
  if (auto stored = cache.update(mailbox, state, messages, {}, {}); !stored) return fail(stored.error());
  return messages.size();
}

}  // namespace vemo::mail::testing
