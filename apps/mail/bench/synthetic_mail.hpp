// A deterministic synthetic mail corpus for the data-layer benchmarks: raw RFC 5322 messages of
// typical shapes and sizes, and parsed-style records for large mailbox models. The same seed
// always gives the same corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "doc/mail_records.hpp"

namespace vemo::mail::bench {

// `count` raw messages of 5–50 KB: plain text, text + HTML alternatives, and mixed messages with
// a base64 attachment, with realistic header blocks and reply links.
std::vector<std::string> synthetic_raw_messages(std::size_t count, std::uint64_t seed);

// `count` records spread over the folders, with subjects, senders, bodies of a few hundred bytes
// to a few kilobytes, labels and reply links.
std::vector<MailMessage> synthetic_messages(std::size_t count, std::uint64_t seed);

// A whole mailbox for the application benchmarks: `count` records, of which `inbox` are in the
// Inbox as `conversations` reply chains (each reply answers the previous message of its chain,
// under "Re: " and the chain's subject), the rest spread over the other folders. Dates run up to
// `now_minutes` (minutes since the Unix epoch) over the year before, the order of insertion
// roughly oldest first as a synchronisation delivers them.
std::vector<MailMessage> synthetic_mailbox(std::size_t count, std::size_t inbox, std::size_t conversations,
                                           std::int64_t now_minutes, std::uint64_t seed);

}  // namespace vemo::mail::bench
