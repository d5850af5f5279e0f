// The corpus generator of synthetic_mail.hpp: a splitmix64 stream drives every choice.
#include "synthetic_mail.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vemo::mail::bench {
namespace {

// This is the splitmix64 generator. `state` is the seed and advances on every call, so one Rng
// gives the same sequence for the same seed and each corpus function is reproducible.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Reduces a 64-bit draw modulo `n`, giving a value in [0, n). `n` must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// These 48 words are the only vocabulary for subjects, bodies and labels, so search queries built
// from them are sure to match.
constexpr std::array<std::string_view, 48> kWords = {
    "compositor", "buffer",  "tiling",   "sandbox", "stream",  "review",   "patch",    "window",
    "surface",    "damage",  "region",   "policy",  "release", "schedule", "meeting",  "notes",
    "latency",    "frame",   "pointer",  "input",   "focus",   "monitor",  "scaling",  "render",
    "the",        "a",       "of",       "and",     "to",      "we",       "should",   "will",
    "after",      "before",  "because",  "maybe",   "today",   "tomorrow", "results",  "numbers",
    "draft",      "build",   "pipeline", "failed",  "fixed",   "merged",   "branch",   "protocol",
};
// These twelve display names are the only senders and recipients. Their addresses come from
// address_of.
constexpr std::array<std::string_view, 12> kNames = {
    "Mira Okonkwo", "Tomas Lindqvist", "Ines Carvalho", "Ravi Shankar", "Jun Takeda",  "Lea Brandt",
    "Sam Adeyemi",  "Ana Duarte",      "Kai Nakamura",  "Noor Haddad",  "Eli Berger", "Zoe Marchetti",
};

// Gives `count` words separated by single spaces. A count of zero gives an empty string.
std::string words(Rng& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[rng.below(kWords.size())];
  }
  return out;
}

// Paragraphs of text, lines wrapped at about 72 characters, totalling about `bytes`.
std::string prose(Rng& rng, std::size_t bytes) {
  std::string out;
  std::size_t line = 0;
  // The loop stops once the size reaches `bytes`, so the text can run past it by one word and its
  // separator, plus the final newline.
  while (out.size() < bytes) {
    std::string_view w = kWords[rng.below(kWords.size())];
    // A word that would take the line past 72 starts a new line. For example, at width 70 the word
    // "frame" (5) gives 75 > 72, so a newline comes first and the width restarts at 0.
    if (line + w.size() > 72) {
      out += '\n';
      line = 0;
      // About one wrap in six adds an empty line, which splits the text into paragraphs.
      if (rng.below(6) == 0) out += '\n';
    } else if (line) {
      out += ' ';
      ++line;
    }
    out += w;
    line += w.size();
  }
  return out + "\n";
}

// Random alphabet characters stand in for encoded data. There are four characters per three input
// bytes, rounded up with no '=' padding: for example, bytes 10 gives (12 / 3) * 4 = 16 characters.
std::string base64(Rng& rng, std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t chars = (bytes + 2) / 3 * 4;
  for (std::size_t i = 0; i < chars; ++i) {
    out += kAlphabet[rng.below(64)];
    // After every 76th character comes a CRLF.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// The local part is the first word of the name with ASCII capitals lowered: "Ab Cd" gives "ab".
// Other bytes are kept as they are.
std::string address_of(std::string_view name) {
  std::string local;
  for (char c : name) {
    if (c == ' ') break;
    local += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return local + "@vemo.example";
}

// Turns every LF into CRLF by putting a CR before it. The reserve allows for about one line break
// per 40 bytes.
std::string crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

// Every choice, header and body for message i draws from one stream in a fixed order, so the same
// count and seed always give the same messages.
std::vector<std::string> synthetic_raw_messages(std::size_t count, std::uint64_t seed) {
  Rng rng{seed};
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view from = kNames[rng.below(kNames.size())];
    std::string_view to = kNames[rng.below(kNames.size())];
    // The target size is 5,000 to 49,999 bytes. The body shapes below fill it.
    std::size_t size = 5000 + rng.below(45000);  // 5–50 KB
    std::string headers;
    headers += "Return-Path: <" + address_of(from) + ">\n";
    for (int hop = 0; hop < 3; ++hop) {
      headers += "Received: from mx" + std::to_string(hop) + ".vemo.example (mx" + std::to_string(hop) +
                 ".vemo.example [192.0.2." + std::to_string(10 + hop) + "])\n\tby mail.vemo.example with ESMTPS id " +
                 std::to_string(rng.next() % 1000000000) + "\n\tfor <" + address_of(to) + ">; Tue, 30 Jun 2026 13:35:00 +0000\n";
    }
    headers += "From: " + std::string(from) + " <" + address_of(from) + ">\n";
    headers += "To: " + std::string(to) + " <" + address_of(to) + ">, Team <team@vemo.example>\n";
    // About one message in three gets a Cc header.
    if (rng.below(3) == 0) headers += "Cc: " + std::string(kNames[rng.below(kNames.size())]) + " <cc@vemo.example>\n";
    headers += "Subject: " + std::string(rng.below(3) == 0 ? "Re: " : "") + words(rng, 3 + rng.below(6)) + "\n";
    headers += "Date: Tue, 30 Jun 2026 13:" + std::to_string(10 + rng.below(50)) + ":00 +0000\n";
    headers += "Message-ID: <" + std::to_string(seed) + "." + std::to_string(i) + "@vemo.example>\n";
    // About half the messages after the first reply to one of their predecessors. rng.below(i)
    // picks an index below i, so the parent always comes earlier in the corpus.
    if (i > 0 && rng.below(2) == 0) {
      std::string parent = "<" + std::to_string(seed) + "." + std::to_string(rng.below(i)) + "@vemo.example>";
      headers += "In-Reply-To: " + parent + "\nReferences: " + parent + "\n";
    }
    headers += "MIME-Version: 1.0\n";

    std::string message;
    // The three body shapes are equally likely.
    switch (rng.below(3)) {
      case 0:  // plain text, quoted-printable-free 8-bit
        message = headers + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" +
                  prose(rng, size);
        break;
      case 1: {  // text and HTML alternatives
        // The two alternatives share the target size, half each.
        std::string text = prose(rng, size / 2);
        std::string html = "<html><body><p>" + prose(rng, size / 2) + "</p></body></html>\n";
        message = headers + "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(i) + "\"\n\n" +
                  "--alt-" + std::to_string(i) + "\nContent-Type: text/plain; charset=utf-8\n\n" + text + "\n--alt-" +
                  std::to_string(i) + "\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n--alt-" +
                  std::to_string(i) + "--\n";
        break;
      }
      default: {  // a short note with a base64 attachment
        std::string note = prose(rng, 600);
        message = headers + "Content-Type: multipart/mixed; boundary=\"mix-" + std::to_string(i) + "\"\n\n" +
                  "--mix-" + std::to_string(i) + "\nContent-Type: text/plain; charset=utf-8\n\n" + note + "\n--mix-" +
                  std::to_string(i) + "\nContent-Type: application/pdf; name=\"report-" + std::to_string(i) +
                  ".pdf\"\nContent-Disposition: attachment; filename=\"report-" + std::to_string(i) +
                  ".pdf\"\nContent-Transfer-Encoding: base64\n\n";
        // The headers and note are converted to CRLF first. The base64 data then fills what is
        // left of the target: with size 20,000 and 1,000 bytes so far, it gets 14,250 bytes, or
        // 19,000 characters plus line breaks. The size is measured before CRLF conversion.
        message = crlf(message) + base64(rng, (size - message.size()) * 3 / 4) + "\r\n--mix-" + std::to_string(i) + "--\r\n";
        out.push_back(std::move(message));
        // This message already has CRLF line ends, so it skips the conversion below.
        continue;
      }
    }
    // The other two shapes are built with LF only and converted whole here.
    out.push_back(crlf(message));
  }
  return out;
}

std::vector<MailMessage> synthetic_messages(std::size_t count, std::uint64_t seed) {
  Rng rng{seed};
  std::vector<MailMessage> out;
  out.reserve(count);
  constexpr std::array<FolderRole, 6> kPlaces = {FolderRole::Inbox,   FolderRole::Sent,  FolderRole::Drafts,
                                                 FolderRole::Archive, FolderRole::Trash, FolderRole::Junk};
  for (std::size_t i = 0; i < count; ++i) {
    MailMessage m;
    std::string_view from = kNames[rng.below(kNames.size())];
    m.sender = {address_of(from), std::string(from)};
    m.to.push_back({address_of(kNames[rng.below(kNames.size())]), std::nullopt});
    // One subject in three starts with "Re: ".
    m.subject = (rng.below(3) == 0 ? "Re: " : "") + words(rng, 3 + rng.below(6));
    m.text_body = prose(rng, 300 + rng.below(2500));
    m.message_id = "<" + std::to_string(seed) + "." + std::to_string(i) + "@vemo.example>";
    // Half of the messages after the first name an earlier message as their parent. Unlike
    // synthetic_raw_messages, it only sets in_reply_to.
    if (i > 0 && rng.below(2) == 0) m.in_reply_to = "<" + std::to_string(seed) + "." + std::to_string(rng.below(i)) + "@vemo.example>";
    // One record in eight carries the label "work" and a word from the vocabulary.
    if (rng.below(8) == 0) m.labels = {"work", std::string(kWords[rng.below(kWords.size())])};
    m.id = message_id_from_header(*m.message_id);
    // Dates fall up to 525,600 minutes before the fixed value 29713805, the same span as kYear
    // below.
    m.date = 29713805 - static_cast<std::int64_t>(rng.below(525600));
    // Three records in four are read, and one in twenty is starred.
    m.read = rng.below(4) != 0;
    m.starred = rng.below(20) == 0;
    std::size_t place = rng.below(10);
    // Place 0 to 4 is the Inbox, so half the records land there. Places 5 to 9 map to indices 1 to
    // 5 of kPlaces, one tenth each: for example, place 7 gives index 3, Archive.
    m.folder = place < 5 ? FolderRole::Inbox : kPlaces[place - 4 < kPlaces.size() ? place - 4 : 0];
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MailMessage> synthetic_mailbox(std::size_t count, std::size_t inbox, std::size_t conversations,
                                           std::int64_t now_minutes, std::uint64_t seed) {
  Rng rng{seed};
  std::vector<MailMessage> out;
  out.reserve(count);
  conversations = std::max<std::size_t>(conversations, 1);
  constexpr std::array<FolderRole, 5> kOthers = {FolderRole::Archive, FolderRole::Sent, FolderRole::Trash,
                                                 FolderRole::Junk, FolderRole::Drafts};
  constexpr std::int64_t kYear = 525600;
  // Per conversation: its subject and the Message-ID of its latest message.
  std::vector<std::string> subjects(conversations);
  // An empty entry means the chain has no message yet. Its next message opens it.
  std::vector<std::string> latest(conversations);
  // Inbox messages are interleaved evenly with the others, so both span the whole year.
  const double inbox_share = count == 0 ? 0 : static_cast<double>(inbox) / static_cast<double>(count);
  std::size_t inbox_made = 0;
  for (std::size_t i = 0; i < count; ++i) {
    MailMessage m;
    std::string_view from = kNames[rng.below(kNames.size())];
    // One sender in four has no display name.
    m.sender = {address_of(from), rng.below(4) == 0 ? std::nullopt : std::optional<std::string>(from)};
    m.to.push_back({address_of(kNames[rng.below(kNames.size())]), std::nullopt});
    m.message_id = "<box" + std::to_string(seed) + "." + std::to_string(i) + "@vemo.example>";
    m.id = message_id_from_header(*m.message_id);
    // Record i gets the date i / count of the way through the year ending at now_minutes, plus up
    // to 29 minutes of jitter. With count 10,000 and i 5,000, that is now_minutes - 262,800. The
    // clamp keeps the last dates from passing now_minutes.
    m.date = now_minutes - kYear + static_cast<std::int64_t>(i) * kYear / static_cast<std::int64_t>(std::max<std::size_t>(count, 1)) +
             static_cast<std::int64_t>(rng.below(30));
    m.date = std::min(m.date, now_minutes);
    m.read = rng.below(5) != 0;
    m.starred = rng.below(25) == 0;
    m.text_body = prose(rng, 200 + rng.below(1200));
    // A record joins the Inbox while the quota is unmet and the Inbox count so far is at most
    // share * i. With 4,000 of 10,000 (share 0.4), records 0 and 3 join but 1 and 2 do not. This
    // spreads Inbox records evenly.
    const bool in_inbox = inbox_made < inbox && static_cast<double>(inbox_made) <= inbox_share * static_cast<double>(i);
    if (in_inbox) {
      // Inbox records go to the chains in turn, so the chains grow evenly.
      const std::size_t c = inbox_made % conversations;
      ++inbox_made;
      m.folder = FolderRole::Inbox;
      // A chain's first message gets fresh words plus the chain number, so no two chains share a
      // subject. Each later message replies to the chain's latest one.
      if (latest[c].empty()) {
        subjects[c] = words(rng, 3 + rng.below(5)) + " " + std::to_string(c);
        m.subject = subjects[c];
      } else {
        m.subject = "Re: " + subjects[c];
        m.in_reply_to = latest[c];
      }
      latest[c] = *m.message_id;
    } else {
      // Non-Inbox records go to Archive six times in ten. The other four tenths split evenly over
      // Sent, Trash, Junk and Drafts.
      m.folder = kOthers[rng.below(10) < 6 ? 0 : 1 + rng.below(kOthers.size() - 1)];
      m.subject = (rng.below(3) == 0 ? "Re: " : "") + words(rng, 3 + rng.below(6));
    }
    if (rng.below(8) == 0) m.labels = {"work", std::string(kWords[rng.below(kWords.size())])};
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vemo::mail::bench
