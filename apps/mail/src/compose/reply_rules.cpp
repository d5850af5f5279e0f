// Reply, reply-all and forward content.
#include "compose/reply_rules.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "panes/date_label.hpp"

namespace vemo::mail {

namespace {

// Treats space, tab, line feed, carriage return, form feed and vertical tab as white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string lower(std::string_view text) {
  std::string out(text);
  // Each byte goes through unsigned char before std::tolower, so bytes above 0x7F are still valid
  // arguments.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string written_address(const MailAddress& address) {
  // A missing or empty display name gives the bare email.
  if (!address.name || address.name->empty()) return address.email;
  const std::string& name = *address.name;
  // A name with a separator or bracket is quoted, so the address list still reads as one entry.
  if (name.find_first_of(",;<>\"\\") == std::string::npos) return name + " <" + address.email + ">";
  std::string quoted = "\"";
  // Example: the name `Doe, "J"` becomes `"Doe, \"J\"" <email>`, with each quote and backslash
  // escaped by a backslash.
  for (char c : name) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\" <" + address.email + ">";
}

namespace {

// The lines of a plain body, split at line feeds, each without a carriage return that ends it.
std::vector<std::string_view> body_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Using `<=` keeps a final empty line, so "a\r\nb\n" gives "a", "b" and "", and an empty body
  // gives one empty line.
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == body.size()) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string body_snippet(std::string_view body) {
  // Blank lines are skipped; "  \n  hi   there \n" yields "hi there".
  for (std::string_view line : body_lines(body)) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j])) ++j;
      if (j > i) {
        if (!out.empty()) out.push_back(' ');
        out.append(line.substr(i, j - i));
      }
      i = j;
    }
    if (!out.empty()) return out;
  }
  return {};
}

std::string quoted_body(std::string_view body) {
  std::vector<std::string_view> lines = body_lines(body);
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) lines.pop_back();
  // An empty or all-blank body still gives a single quote marker.
  if (lines.empty()) return "> ";
  std::string out;
  out.reserve(body.size() + 2 * lines.size());
  for (std::string_view line : lines) {
    if (!out.empty()) out += '\n';
    out += "> ";
    out += line;
  }
  return out;
}

std::string reply_subject(std::string_view subject) {
  // Only the first three characters are compared, so "RE: x" is kept as it is, while "Fwd: x"
  // becomes "Re: Fwd: x".
  if (lower(subject.substr(0, 3)) == "re:") return std::string(subject);
  return "Re: " + std::string(subject);
}

std::string forward_subject(std::string_view subject) { return "Fwd: " + std::string(strip_reply_prefixes(subject)); }

DraftData reply_draft(const MailMessage& message, ReplyKind kind, std::string_view own_address) {
  DraftData draft;
  // A forward leaves To, Cc and the threading fields empty; the original recipients appear only in
  // the quoted header.
  if (kind == ReplyKind::Forward) {
    std::string to;
    for (const MailAddress& a : message.to) {
      if (!to.empty()) to += ", ";
      to += written_address(a);
    }
    draft.subject = forward_subject(message.subject);
    draft.body = "\n\n---------- Forwarded message ----------\nFrom: " + written_address(message.sender) +
                 "\nDate: " + long_date_label(shown_date(message)) + "\nSubject: " + message.subject + "\nTo: " + to +
                 "\n\n" + message.text_body;
    return draft;
  }
  // RFC 5322 §3.6.4: the parent's Message-ID, after its References (or, without them, its single
  // In-Reply-To); a parent without a Message-ID gives neither field.
  if (message.message_id && !message_id_list(*message.message_id, 1).empty()) {
    const std::string parent = message_id_list(*message.message_id, 1);
    // References is preferred over In-Reply-To, and the parent's id is appended after it.
    const std::string thread = message.references.value_or(message.in_reply_to.value_or(""));
    draft.in_reply_to = parent;
    draft.references = message_id_list(thread + " " + parent);
  }
  // The reply goes to the sender field only.
  draft.to = written_address(message.sender);
  draft.subject = reply_subject(message.subject);
  draft.body = "\n\nOn " + long_date_label(shown_date(message)) + ", " + written_address(message.sender) + " wrote:\n" +
               quoted_body(message.text_body);

  // Cc gathers To then Cc, comparing emails case-insensitively; the own address, the sender and
  // any repeat are skipped, keeping the first spelling.
  if (kind == ReplyKind::ReplyAll) {
    const std::string own = lower(own_address);
    const std::string sender = lower(message.sender.email);
    std::vector<std::string> seen;
    std::string cc;
    for (const auto* list : {&message.to, &message.cc}) {
      for (const MailAddress& a : *list) {
        const std::string key = lower(a.email);
        // Example: To "A@x, b@y" and Cc "a@x" from sender b@y gives Cc "A@x" alone.
        if (key == own || key == sender || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        if (!cc.empty()) cc += ", ";
        cc += written_address(a);
      }
    }
    draft.cc = std::move(cc);
  }
  return draft;
}

}  // namespace vemo::mail
