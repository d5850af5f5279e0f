// mailto: links as a new message (see mailto.hpp).
#include "publish/mailto.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "actions/mail_action.hpp"

namespace vemo::mail {

namespace {

// The scheme is kept in lower case; is_mailto lowers the candidate before comparing.
constexpr std::string_view kScheme = "mailto:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '+' is kept literally, not turned into a space. Every '%' needs two hex digits after it.
// Example: "a%2Cb" becomes "a,b", while "%4" fails.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Works out the sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2,
    // 1110xxxx gives 3, 11110xxx gives 4, and anything else is refused. Example: C3 A9 has length
    // 2 with a valid continuation.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    if (length == 2 && c < 0xC2) return false;  // overlong
    i += length;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Joins recipient lists with ", " and skips empty values, so "?cc=" adds nothing.
void add_recipients(std::string& field, std::string_view more) {
  if (more.empty()) return;
  if (!field.empty()) field += ", ";
  field += more;
}

}  // namespace

// Only the scheme is compared without regard to case, so "MailTo:a@b" is a link.
bool is_mailto(std::string_view text) {
  return text.size() >= kScheme.size() && lower(text.substr(0, kScheme.size())) == kScheme;
}

Result<MailtoDraft> parse_mailto(std::string_view uri) {
  constexpr std::string_view kBroken = "This mail link can’t be opened: ";
  if (!is_mailto(uri)) return fail(std::string(kBroken) + "it is not a mailto: link");
  if (uri.size() > kMaxMailtoBytes) return fail(std::string(kBroken) + "it is too long");
  std::string_view rest = uri.substr(kScheme.size());
  // The fragment is dropped before the query is split, so a '?' after '#' starts no query.
  rest = rest.substr(0, rest.find('#'));
  const auto question = rest.find('?');
  const std::string_view path = rest.substr(0, question);
  std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);

  const auto decode = [&](std::string_view text) -> Result<std::string> {
    auto decoded = percent_decode(text);
    if (!decoded) return fail(std::string(kBroken) + "it has a broken %-escape");
    if (!valid_utf8(*decoded)) return fail(std::string(kBroken) + "it is not UTF-8 text");
    return std::move(*decoded);
  };

  MailtoDraft result;
  std::string to, cc, bcc;
  std::optional<std::string> subject, body;
  auto recipients = decode(path);
  if (!recipients) return fail(std::move(recipients).error());
  add_recipients(to, *recipients);
  while (!query.empty()) {
    const auto amp = query.find('&');
    // Fields and names are split on raw '&' and '=' before decoding. An escaped %26 or %3D
    // therefore stays inside a value.
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (field.empty()) continue;
    const auto equals = field.find('=');
    auto name = decode(field.substr(0, equals));
    if (!name) return fail(std::move(name).error());
    // A field without '=' gets an empty value, so "?subject" leaves the subject empty.
    auto value = decode(equals == std::string_view::npos ? std::string_view{} : field.substr(equals + 1));
    if (!value) return fail(std::move(value).error());
    const std::string key = lower(*name);
    if (key == "to") {
      add_recipients(to, *value);
    } else if (key == "cc") {
      add_recipients(cc, *value);
    } else if (key == "bcc") {
      add_recipients(bcc, *value);
    } else if (key == "subject") {
      // The first subject and body win. Later repeats are dropped without being listed as ignored.
      if (!subject) subject = std::move(*value);
    } else if (key == "body") {
      if (!body) body = std::move(*value);
    } else {
      // Unknown names are lowered, cut to 40 characters and kept once each.
      std::string shown = bounded_text(key, 40, false);
      if (std::find(result.ignored.begin(), result.ignored.end(), shown) == result.ignored.end())
        result.ignored.push_back(std::move(shown));
    }
  }
  result.draft.to = bounded_text(to, kMaxDraftRecipientChars, false);
  result.draft.cc = bounded_text(cc, kMaxDraftRecipientChars, false);
  result.draft.bcc = bounded_text(bcc, kMaxDraftRecipientChars, false);
  result.draft.subject = bounded_text(subject.value_or(""), kMaxDraftSubjectChars, false);
  std::string text = body.value_or("");
  // Links write line breaks as %0D%0A; the composer keeps line feeds.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  result.draft.body = bounded_text(text, kMaxDraftBodyChars, true);
  return result;
}

std::optional<std::string> mailto_notice(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return std::nullopt;
  std::string names;
  // Up to five names are listed, followed by "…" when there are more.
  for (std::size_t i = 0; i < ignored.size() && i < 5; ++i) names += (i ? ", " : "") + ignored[i];
  if (ignored.size() > 5) names += ", …";
  // The attach check looks at every ignored name, not only the five shown.
  const bool attaching = std::any_of(ignored.begin(), ignored.end(),
                                     [](const std::string& name) { return name == "attach" || name == "attachment"; });
  if (attaching) return "Mail links can’t attach files — ignored from the link: " + names;
  return "Ignored from the mail link: " + names;
}

}  // namespace vemo::mail
