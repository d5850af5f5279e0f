// JSON forms of the persisted records and the draft attachment rule.
#include "doc/stored_config.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "doc/detail/json_record.hpp"
#include "doc/detail/unicode_text.hpp"

namespace vemo::mail {
namespace {

using detail::FieldReader;
using detail::Json;
using detail::OrderedJson;

// The cap passed to unsigned_number for fields that may use the whole 64-bit range (attachment
// size, expires_in, obtained_at), so those are bounded only by their type.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The field list FieldReader::open is given for a stored config; decode_stored_account copies it
// and appends "collapsed", so that key comes after "auth". config_json writes its keys in this
// same order.
const std::vector<std::string_view> kConfigFields = {"display_name", "email",     "imap_host", "imap_port",
                                                     "imap_tls",     "smtp_host", "smtp_port", "smtp_tls",
                                                     "username",     "auth"};

// The password is left out, so a config read back from this text has an empty password. auth is
// written as its name ("Password" or "OAuth"), not as its number.
OrderedJson config_json(const StoredConfig& c) {
  OrderedJson j = OrderedJson::object();
  j["display_name"] = c.display_name;
  j["email"] = c.email;
  j["imap_host"] = c.imap_host;
  j["imap_port"] = c.imap_port;
  j["imap_tls"] = c.imap_tls;
  j["smtp_host"] = c.smtp_host;
  j["smtp_port"] = c.smtp_port;
  j["smtp_tls"] = c.smtp_tls;
  j["username"] = c.username;
  j["auth"] = std::string(auth_method_name(c.auth));
  return j;
}

// Every field is read before any is assigned, so the first failing field returns its error and no
// half-filled config escapes. Both ports are capped at 65535, which makes the uint16 casts below
// lossless.
Result<StoredConfig> config_from(const FieldReader& r) {
  StoredConfig c;
  MAIL_TRY(display_name, r.text("display_name"));
  MAIL_TRY(email, r.text("email"));
  MAIL_TRY(imap_host, r.text("imap_host"));
  MAIL_TRY(imap_port, r.unsigned_number("imap_port", 65535));
  MAIL_TRY(imap_tls, r.boolean("imap_tls"));
  MAIL_TRY(smtp_host, r.text("smtp_host"));
  MAIL_TRY(smtp_port, r.unsigned_number("smtp_port", 65535));
  MAIL_TRY(smtp_tls, r.boolean("smtp_tls"));
  MAIL_TRY(username, r.text("username"));
  MAIL_TRY(auth, r.optional_text("auth"));
  c.display_name = std::move(display_name);
  c.email = std::move(email);
  c.imap_host = std::move(imap_host);
  c.imap_port = static_cast<std::uint16_t>(imap_port);
  c.imap_tls = imap_tls;
  c.smtp_host = std::move(smtp_host);
  c.smtp_port = static_cast<std::uint16_t>(smtp_port);
  c.smtp_tls = smtp_tls;
  c.username = std::move(username);
  // A missing "auth" keeps the default Password. Present but unknown text fails: the match is
  // case-sensitive, so "oauth" is rejected with the error naming both variants.
  if (auth) {
    auto method = parse_auth_method(*auth);
    if (!method) return fail("unknown variant `" + *auth + "` for `auth`, expected `Password` or `OAuth`");
    c.auth = *method;
  }
  return c;
}

// Parses the text, opens a reader over the result with the given field list and hands it to the
// record's decode function; a failure at any step returns that step's error unchanged.
template <class T, class Decode>
Result<T> decode_text(std::string_view text, const std::vector<std::string_view>& fields, Decode decode) {
  MAIL_TRY(json, detail::parse_json(text));
  MAIL_TRY(reader, FieldReader::open(json, fields));
  return decode(reader);
}

// Kept in the same order as attachment_json writes its keys.
const std::vector<std::string_view> kAttachmentFields = {"content_id", "filename", "mime", "size"};

OrderedJson attachment_json(const DraftAttachment& a) {
  OrderedJson j = OrderedJson::object();
  j["content_id"] = a.content_id;
  j["filename"] = a.filename;
  j["mime"] = a.mime;
  j["size"] = a.size;
  return j;
}

// All four fields are required; size may be any 64-bit value here, and the 32 MiB limit is
// enforced only by is_valid_draft_attachment.
Result<DraftAttachment> attachment_from(const Json& value) {
  MAIL_TRY(r, FieldReader::open(value, kAttachmentFields));
  MAIL_TRY(content_id, r.text("content_id"));
  MAIL_TRY(filename, r.text("filename"));
  MAIL_TRY(mime, r.text("mime"));
  MAIL_TRY(size, r.unsigned_number("size", kU64Max));
  return DraftAttachment{std::move(content_id), std::move(filename), std::move(mime), size};
}

// A non-array fails with a type error naming `key`; the first bad item fails the whole list, so no
// partial list is returned. An empty array gives an empty vector.
Result<std::vector<DraftAttachment>> attachments_from(const Json& value, std::string_view key) {
  if (!value.is_array()) return fail(detail::invalid_type(key, "an array of attachments"));
  std::vector<DraftAttachment> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    MAIL_TRY(a, attachment_from(item));
    out.push_back(std::move(a));
  }
  return out;
}

// Always an array, "[]" when the draft has none.
OrderedJson attachments_json(const std::vector<DraftAttachment>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& a : list) j.push_back(attachment_json(a));
  return j;
}

// Upper-case digits are rejected, so a content key has exactly one accepted spelling.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Any value other than OAuth gives "Password".
std::string_view auth_method_name(AuthMethod method) {
  return method == AuthMethod::OAuth ? "OAuth" : "Password";
}

std::optional<AuthMethod> parse_auth_method(std::string_view name) {
  if (name == "Password") return AuthMethod::Password;
  if (name == "OAuth") return AuthMethod::OAuth;
  return std::nullopt;
}

std::string encode_stored_config(const StoredConfig& config) { return detail::dump_json(config_json(config)); }

Result<StoredConfig> decode_stored_config(std::string_view json) {
  return decode_text<StoredConfig>(json, kConfigFields, config_from);
}

std::string encode_stored_account(const StoredAccount& account) {
  OrderedJson j = config_json(account.config);
  j["collapsed"] = account.collapsed;
  return detail::dump_json(j);
}

// Starts from kConfigFields and adds "collapsed", which may be missing (false) but not of another
// type. The config is read by the same config_from as a bare config.
Result<StoredAccount> decode_stored_account(std::string_view json) {
  auto fields = kConfigFields;
  fields.push_back("collapsed");
  return decode_text<StoredAccount>(json, fields, [](const FieldReader& r) -> Result<StoredAccount> {
    MAIL_TRY(config, config_from(r));
    MAIL_TRY(collapsed, r.optional_boolean("collapsed"));
    return StoredAccount{std::move(config), collapsed.value_or(false)};
  });
}

// An empty display name falls through to the address, and an empty address to the fixed label.
std::string account_label(const StoredConfig& config) {
  if (!config.display_name.empty()) return config.display_name;
  if (!config.email.empty()) return config.email;
  return "New account";
}

// refresh_token and the two times are always written, even when empty or 0; decoding maps missing
// ones back to those same values.
std::string encode_oauth_tokens(const OAuthTokens& tokens) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = tokens.access_token;
  j["refresh_token"] = tokens.refresh_token;
  j["expires_in"] = tokens.expires_in;
  j["obtained_at"] = tokens.obtained_at;
  return detail::dump_json(j);
}

// Only access_token is required.
Result<OAuthTokens> decode_oauth_tokens(std::string_view json) {
  return decode_text<OAuthTokens>(
      json, {"access_token", "refresh_token", "expires_in", "obtained_at"},
      [](const FieldReader& r) -> Result<OAuthTokens> {
        MAIL_TRY(access, r.text("access_token"));
        MAIL_TRY(refresh, r.optional_text("refresh_token"));
        MAIL_TRY(expires_in, r.optional_unsigned("expires_in", kU64Max));
        MAIL_TRY(obtained_at, r.optional_unsigned("obtained_at", kU64Max));
        return OAuthTokens{std::move(access), refresh.value_or(""), expires_in.value_or(0), obtained_at.value_or(0)};
      });
}

std::string encode_local_preferences(const LocalPreferences& prefs) {
  OrderedJson j = OrderedJson::object();
  j["compose_format"] = prefs.compose_format;
  return detail::dump_json(j);
}

// compose_format is required; LocalPreferences::plain_text treats any text other than "text" as
// rich text.
Result<LocalPreferences> decode_local_preferences(std::string_view json) {
  return decode_text<LocalPreferences>(json, {"compose_format"}, [](const FieldReader& r) -> Result<LocalPreferences> {
    MAIL_TRY(format, r.text("compose_format"));
    return LocalPreferences{std::move(format)};
  });
}

// For each '<', takes the span up to the next '>' (brackets included) and keeps it only when its
// inside is non-empty printable ASCII without space or brackets; a '<' with no later '>' ends the
// scan. Example: "<a@b> x <c d@e> <f@g>" gives "<a@b> <f@g>", because the space rejects the middle
// one.
std::string message_id_list(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> ids;
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const std::size_t close = text.find('>', at + 1);
    if (close == std::string_view::npos) break;
    const std::string_view id = text.substr(at, close - at + 1);
    const bool clean = id.size() > 2 && std::all_of(id.begin() + 1, id.end() - 1, [](char c) {
      return c > ' ' && c < 0x7f && c != '<' && c != '>';
    });
    if (clean) ids.push_back(id);
    at = close + 1;
  }
  // Keeps the first identifier and the last limit − 1. Example: limit 3 and ids a b c d e erases b
  // and c, leaving a d e; limit 1 keeps only a. The size check keeps the erase range valid.
  if (limit > 0 && ids.size() > limit) ids.erase(ids.begin() + 1, ids.end() - static_cast<std::ptrdiff_t>(limit - 1));
  std::string out;
  for (std::string_view id : ids) {
    if (!out.empty()) out += ' ';
    out += id;
  }
  return out;
}

// in_reply_to keeps only its first well-formed identifier and references its first plus last 19.
// Text with no well-formed identifier becomes absent, never an empty string.
void clean_draft_threading(DraftData& draft) {
  auto clean = [](std::optional<std::string>& text, std::size_t limit) {
    if (!text) return;
    text = message_id_list(*text, limit);
    if (text->empty()) text.reset();
  };
  clean(draft.in_reply_to, 1);
  clean(draft.references, 20);
}

std::string encode_draft(const DraftData& draft) { return detail::dump_json(detail::draft_to_json(draft)); }

namespace detail {

// to, cc, bcc, subject and body are required; the other fields may be missing. Missing
// "attachments" leaves the list empty; present, it must be an array of valid attachment objects.
// Attachments are not cleaned here.
Result<DraftData> draft_from_json(const Json& value) {
  MAIL_TRY(r, FieldReader::open(value, {"to", "cc", "bcc", "subject", "body", "html_body", "calendar_ics",
                                        "attachments", "in_reply_to", "references"}));
  DraftData d;
  MAIL_TRY(to, r.text("to"));
  MAIL_TRY(cc, r.text("cc"));
  MAIL_TRY(bcc, r.text("bcc"));
  MAIL_TRY(subject, r.text("subject"));
  MAIL_TRY(body, r.text("body"));
  MAIL_TRY(html_body, r.optional_text("html_body"));
  MAIL_TRY(calendar_ics, r.optional_text("calendar_ics"));
  MAIL_TRY(in_reply_to, r.optional_text("in_reply_to"));
  MAIL_TRY(references, r.optional_text("references"));
  d.to = std::move(to);
  d.cc = std::move(cc);
  d.bcc = std::move(bcc);
  d.subject = std::move(subject);
  d.body = std::move(body);
  d.html_body = std::move(html_body);
  d.calendar_ics = std::move(calendar_ics);
  d.in_reply_to = std::move(in_reply_to);
  d.references = std::move(references);
  if (const Json* list = r.find("attachments")) {
    MAIL_TRY(attachments, attachments_from(*list, "attachments"));
    d.attachments = std::move(attachments);
  }
  return d;
}

// Optional texts are written only when present, so absent and empty stay distinct after a round
// trip; "attachments" is always written.
OrderedJson draft_to_json(const DraftData& draft) {
  OrderedJson j = OrderedJson::object();
  j["to"] = draft.to;
  j["cc"] = draft.cc;
  j["bcc"] = draft.bcc;
  j["subject"] = draft.subject;
  j["body"] = draft.body;
  if (draft.html_body) j["html_body"] = *draft.html_body;
  if (draft.calendar_ics) j["calendar_ics"] = *draft.calendar_ics;
  j["attachments"] = attachments_json(draft.attachments);
  if (draft.in_reply_to) j["in_reply_to"] = *draft.in_reply_to;
  if (draft.references) j["references"] = *draft.references;
  return j;
}

}  // namespace detail

// draft_from_json opens its own field reader, so this only parses the text first.
Result<DraftData> decode_draft(std::string_view json) {
  MAIL_TRY(value, detail::parse_json(json));
  return detail::draft_from_json(value);
}

std::string encode_draft_attachments(const std::vector<DraftAttachment>& attachments) {
  return detail::dump_json(attachments_json(attachments));
}

// The array check here gives an error without a key name; after it passes, the check inside
// attachments_from cannot fail.
Result<std::vector<DraftAttachment>> decode_draft_attachments(std::string_view json) {
  MAIL_TRY(value, detail::parse_json(json));
  if (!value.is_array()) return fail(std::string("invalid type: expected an array of attachments"));
  return attachments_from(value, "attachments");
}

// The prefix followed by exactly 64 lower-case hex digits; any other length, an upper-case digit
// or a trailing character fails.
bool is_content_key(std::string_view text) {
  if (!text.starts_with(kContentKeyPrefix)) return false;
  std::string_view hex = text.substr(kContentKeyPrefix.size());
  if (hex.size() != 64) return false;
  for (char c : hex) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

// Lengths are code points as counted by char_count, not bytes: 180 three-byte characters (540
// bytes) still pass. The separator and "."/".." checks stop the name from being read as a path.
bool is_valid_draft_attachment(const DraftAttachment& a) {
  if (!is_content_key(a.content_id)) return false;
  if (a.filename.empty() || detail::char_count(a.filename) > 180) return false;
  if (a.filename.find_first_of("/\\") != std::string::npos) return false;
  if (a.filename == "." || a.filename == "..") return false;
  if (detail::char_count(a.mime) > 127 || a.mime.find('/') == std::string::npos) return false;
  return a.size <= kMaxAttachmentBytes;
}

// Each attachment is copied, has its name and media type cleaned, then is checked for validity, a
// repeated content id and the total size, in that order. Example with sizes 100, 40 and 20 MiB:
// the first is kept, the second is skipped (140 > 128) and the third is kept (120).
std::vector<DraftAttachment> clean_draft_attachments(const std::vector<DraftAttachment>& attachments) {
  std::vector<DraftAttachment> kept;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (DraftAttachment a : attachments) {
    // The limit counts kept attachments, so skipped ones use no slot; once 16 are kept, the rest
    // are dropped.
    if (kept.size() >= kMaxDraftAttachments) break;
    // A draft may come from another program: a line break in a name would end up in a header, and
    // a bidi override would show the name with another extension than the one it has.
    std::string name;
    // without_control_characters turns invalid bytes into replacement characters, so this decode
    // loop always walks well-formed UTF-8.
    const std::string visible = detail::without_control_characters(a.filename);
    for (std::size_t pos = 0; pos < visible.size();) {
      const char32_t c = detail::decode_utf8(visible, pos);
      if (!detail::is_bidi_control(c)) detail::append_utf8(name, c);
    }
    // Trimming runs after the removals, so a name made only of control, bidi or white-space
    // characters becomes empty and fails validation.
    a.filename = std::string(detail::trim_white_space(name));
    a.mime = detail::without_control_characters(a.mime);
    if (!is_valid_draft_attachment(a)) continue;
    // The id is checked only after validation, so an invalid entry never claims an id; the same
    // content under a second name is dropped.
    if (seen.count(a.content_id) != 0) continue;
    // Each size is at most 32 MiB once valid and total stays at most 128 MiB, so this sum cannot
    // overflow.
    if (total + a.size > kMaxDraftAttachmentBytes) continue;
    seen.insert(a.content_id);
    total += a.size;
    kept.push_back(std::move(a));
  }
  return kept;
}

}  // namespace vemo::mail
