// The one place that wraps GMime. A message is parsed once; one recursive walk over its parts
// decides the plain-text body, the HTML body and the attachments. Text is always handed out as
// valid UTF-8: declared charsets are converted as charset.hpp says, and invalid sequences, unknown
// charsets and undeclared 8-bit bytes become U+FFFD instead of failing. Subjects, display names and
// old-style file names are decoded by encoded_words.hpp from the raw headers.
#include "ingest/message_ingest.hpp"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/web_address.hpp"
#include "content/media_type.hpp"
#include "doc/stored_config.hpp"
#include "ingest/charset.hpp"
#include "ingest/encoded_words.hpp"
#include "ingest/header_cap.hpp"
#include "ingest/html_text.hpp"
#include "ingest/mime_bounds.hpp"
#include "ingest/shown_text.hpp"

namespace vemo::mail {
namespace {

// Owns one reference to a GObject.
template <class T>
class GRef {
 public:
  explicit GRef(T* object = nullptr) : object_(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_;
};

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// ---- text -------------------------------------------------------------------------------------

using detail::valid_utf8;

std::string valid_utf8(const char* s) { return s ? valid_utf8(std::string_view(s)) : std::string(); }

// Mail bodies travel with CR LF line ends; the client works with line feeds.
std::string normalize_newlines(std::string text) {
  std::size_t w = 0;
  for (std::size_t r = 0; r < text.size(); ++r) {
    if (text[r] == '\r' && r + 1 < text.size() && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && g_ascii_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && g_ascii_isspace(s.back())) s.remove_suffix(1);
  return s;
}

// ---- parts ------------------------------------------------------------------------------------

std::string stream_bytes(GMimeStream* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The part's content with its transfer encoding undone.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GRef<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return stream_bytes(stream.get());
}

std::string serialized(GMimeObject* object) {
  GRef<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, stream.get());
  return stream_bytes(stream.get());
}

bool is_attachment_disposition(GMimeObject* object) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  return disposition && g_mime_content_disposition_is_attachment(disposition);
}

// The raw (folded, undecoded) values of every header field called `name`, in order.
std::vector<std::string> raw_headers(GMimeObject* object, const char* name) {
  std::vector<std::string> out;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return out;
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* field = g_mime_header_get_name(header);
    if (!field || g_ascii_strcasecmp(field, name) != 0) continue;
    const char* raw = g_mime_header_get_raw_value(header);
    out.emplace_back(raw ? raw : "");
  }
  return out;
}

// GMime reads RFC 2231 names well but cuts runs of RFC 2047 words in old-style quoted names
// (adjacent base64 words lose all but the first); such a name is decoded here instead.
std::optional<std::string> encoded_word_name(GMimeObject* object) {
  static constexpr std::pair<const char*, std::string_view> kNameParameters[] = {
      {"Content-Disposition", "filename"}, {"Content-Type", "name"}};
  for (const auto& [header, parameter] : kNameParameters) {
    for (const std::string& raw : raw_headers(object, header)) {
      auto value = detail::header_parameter(raw, parameter);
      if (!value) continue;
      if (value->find("=?") == std::string::npos) return std::nullopt;
      return detail::decode_header_text(*value);
    }
  }
  return std::nullopt;
}

// What a part without a file name is called: some kinds have a name users know them by.
std::string_view unnamed_part_name(GMimeObject* object) {
  struct Kind {
    const char* type;
    const char* subtype;
    std::string_view name;
  };
  static constexpr Kind kKinds[] = {
      {"application", "pgp-signature", "signature.asc"},
      {"application", "pgp-keys", "public-key.asc"},
      {"application", "pkcs7-signature", "smime.p7s"},
      {"application", "x-pkcs7-signature", "smime.p7s"},
      {"message", "delivery-status", "delivery-status.txt"},
      {"message", "global-delivery-status", "delivery-status.txt"},
      {"message", "disposition-notification", "disposition-notification.txt"},
      {"text", "rfc822-headers", "message-headers.txt"},
      {"application", "ms-tnef", "winmail.dat"},
      {"application", "vnd.ms-tnef", "winmail.dat"},
  };
  GMimeContentType* type = g_mime_object_get_content_type(object);
  for (const Kind& kind : kKinds) {
    if (type && g_mime_content_type_is_type(type, kind.type, kind.subtype)) return kind.name;
  }
  return "attachment.bin";
}

// Enriched text (text/enriched, and its forerunner text/richtext) as plain text: formatting
// commands dropped with the parameters they carry, "<<" a "<", and line breaks as the format
// reads them (one break joins lines with a space, n breaks are n - 1 line ends) except inside
// <nofill>, where lines stay as they are.
std::string enriched_to_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  int nofill = 0;
  int param = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '<') {
      if (i + 1 < in.size() && in[i + 1] == '<') {
        if (param == 0) out += '<';
        i += 2;
        continue;
      }
      const std::size_t close = in.find('>', i);
      if (close == std::string_view::npos || close - i > 62) {  // not a command: keep the text
        if (param == 0) out += c;
        ++i;
        continue;
      }
      std::string name(in.substr(i + 1, close - i - 1));
      for (char& ch : name) ch = static_cast<char>(g_ascii_tolower(ch));
      const bool ending = !name.empty() && name[0] == '/';
      if (ending) name.erase(0, 1);
      const int step = ending ? -1 : 1;
      if (name == "nofill") nofill = std::max(0, nofill + step);
      if (name == "param") param = std::max(0, param + step);
      i = close + 1;
      continue;
    }
    if (c == '\n' && nofill == 0) {
      std::size_t breaks = 0;
      while (i < in.size() && in[i] == '\n') {
        ++breaks;
        ++i;
      }
      if (param == 0) out.append(breaks == 1 ? std::string(" ") : std::string(breaks - 1, '\n'));
      continue;
    }
    if (param == 0) out += c;
    ++i;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();  // the part's last break
  return out;
}

bool is_enriched_text(GMimeContentType* type) {
  return type && (g_mime_content_type_is_type(type, "text", "enriched") ||
                  g_mime_content_type_is_type(type, "text", "richtext"));
}

// The part's own file name, when it has one.
std::optional<std::string> given_filename(GMimeObject* object) {
  if (auto decoded = encoded_word_name(object)) {
    std::string shown = detail::shown_attachment_name(*decoded, "");
    if (!shown.empty()) return shown;
  }
  const char* name = nullptr;
  if (GMIME_IS_PART(object)) {
    name = g_mime_part_get_filename(GMIME_PART(object));
  } else {
    name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (!name) name = g_mime_object_get_content_type_parameter(object, "name");
  }
  std::string shown = detail::shown_attachment_name(valid_utf8(name), "");
  if (shown.empty()) return std::nullopt;
  return shown;
}

std::string part_filename(GMimeObject* object) {
  return given_filename(object).value_or(std::string(unnamed_part_name(object)));
}

AttachmentMeta make_attachment(GMimeObject* object, std::string content, std::string filename) {
  AttachmentMeta meta;
  meta.filename = std::move(filename);
  meta.mime = std::string(media_type_for(meta.filename));
  meta.size = content.size();
  meta.has_content = !content.empty();
  meta.content.assign(content.begin(), content.end());
  if (const char* id = g_mime_object_get_content_id(object); id && *id) meta.content_id = valid_utf8(id);
  return meta;
}

AttachmentMeta make_attachment(GMimeObject* object, std::string content) {
  return make_attachment(object, std::move(content), part_filename(object));
}

// A forwarded message without a file name is named after its subject.
std::string forwarded_message_name(GMimeMessage* inner) {
  std::string subject;
  if (inner) {
    auto subjects = raw_headers(GMIME_OBJECT(inner), "Subject");
    if (!subjects.empty()) subject = detail::decode_header_text(subjects.front());
  }
  // A "/" in the subject is no folder of the name.
  for (char& c : subject) {
    if (c == '/' || c == '\\') c = '-';
  }
  std::string_view shown = trim(subject);
  if (shown.empty()) return "Forwarded message.eml";
  return detail::shown_attachment_name("Forwarded message: " + std::string(shown) + ".eml", "Forwarded message.eml");
}

// One walk over the part tree, in part order, within the depth and part limits.
class PartWalker {
 public:
  PartWalker(MailMessage& message, const PartSpill* spill) : message_(message), spill_(spill) {}

  void walk(GMimeObject* object, int depth) {
    if (!object || parts_ >= kMaxMimeParts) return;
    ++parts_;
    if (GMIME_IS_MULTIPART(object)) {
      if (depth >= kMaxMimeDepth) return;
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      bool alternative = g_mime_content_type_is_type(g_mime_object_get_content_type(object), "multipart", "alternative");
      int count = g_mime_multipart_get_count(multipart);
      if (count == 0) {
        // No part boundary was ever found (a wrong or missing boundary): the text sits in the
        // preamble, which is then the only readable text there is.
        add_text(normalize_newlines(valid_utf8(g_mime_multipart_get_prologue(multipart))));
        return;
      }
      // Inside an alternative only the first text/plain counts as body text: the others say
      // the same thing again.
      bool saved = in_alternative_;
      bool saved_taken = alternative_text_taken_;
      if (alternative) {
        in_alternative_ = true;
        alternative_text_taken_ = false;
      }
      for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), depth + 1);
      in_alternative_ = saved;
      alternative_text_taken_ = saved_taken;
      return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      // A forwarded or bounced message stays whole as an attachment.
      std::string name = given_filename(object).value_or(
          forwarded_message_name(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))));
      message_.attachments.push_back(make_attachment(object, embedded_message(object), std::move(name)));
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimePart* part = GMIME_PART(object);
    GMimeContentType* type = g_mime_object_get_content_type(object);
    bool attachment = is_attachment_disposition(object);
    if (!attachment && g_mime_content_type_is_type(type, "text", "plain")) {
      if (in_alternative_ && alternative_text_taken_) {
        return;
      }
      alternative_text_taken_ = alternative_text_taken_ || in_alternative_;
      add_text(decode_text(part));
      return;
    }
    if (!attachment && is_enriched_text(type)) {
      // The same words as the plain alternative, with formatting; read as text when it is the
      // only text there is.
      if (in_alternative_ && alternative_text_taken_) return;
      alternative_text_taken_ = alternative_text_taken_ || in_alternative_;
      add_text(enriched_to_text(decode_text(part)));
      return;
    }
    if (!attachment && g_mime_content_type_is_type(type, "text", "html") && !html_taken_) {
      html_taken_ = true;
      std::string html = decode_text(part, true);
      if (!html.empty()) message_.html_body = std::move(html);
      return;
    }
    if (spill_ != nullptr && spill_->adopt && spilled(object, encoded_length(part))) {
      message_.attachments.push_back(spilled_attachment(object, part));
      return;
    }
    message_.attachments.push_back(make_attachment(object, decoded_content(part)));
  }

 private:
  static std::uint64_t encoded_length(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    const gint64 length = stream ? g_mime_stream_length(stream) : 0;
    return length > 0 ? static_cast<std::uint64_t>(length) : 0;
  }

  bool spilled(GMimeObject* object, std::uint64_t length) const {
    const char* id = g_mime_object_get_content_id(object);
    return length > spill_->threshold && (id == nullptr || *id == '\0' || length > spill_->inline_limit);
  }

  // The part decoded into a file of the spill folder, which the spill's owner adopts.
  AttachmentMeta spilled_attachment(GMimeObject* object, GMimePart* part) const {
    AttachmentMeta meta = make_attachment(object, std::string());
    std::string name = (spill_->folder / "part-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return meta;
    gint64 written = 0;
    bool flushed = false;
    {
      GRef<GMimeStream> out(g_mime_stream_fs_new(fd));  // closes the file when it goes
      written = g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), out.get());
      flushed = g_mime_stream_flush(out.get()) == 0;
    }
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(name, size_error);
    std::optional<std::string> key;
    if (written >= 0 && flushed && !size_error && size > 0) key = spill_->adopt(name);
    if (!key) {
      std::error_code ec;
      std::filesystem::remove(name, ec);
      return meta;
    }
    meta.content_key = std::move(*key);
    meta.size = size;
    meta.has_content = true;
    return meta;
  }

  static std::string decode_text(GMimePart* part, bool html = false) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    std::string bytes = decoded_content(part);
    std::string declared = charset ? charset : (html ? meta_charset(bytes) : "");
    return normalize_newlines(detail::to_utf8(bytes, declared));
  }

  // An HTML part without a declared charset often names it in a <meta> element near the top
  // (<meta charset="…"> or <meta http-equiv=… content="text/html; charset=…">).
  static std::string meta_charset(std::string_view html) {
    std::string head(html.substr(0, 4096));
    for (char& c : head) c = g_ascii_tolower(c);
    std::size_t pos = head.find("charset=");
    if (pos == std::string::npos || head.rfind("<meta", pos) == std::string::npos) return {};
    pos += 8;
    while (pos < head.size() && (head[pos] == '"' || head[pos] == '\'' || head[pos] == ' ')) ++pos;
    std::size_t end = pos;
    while (end < head.size() && (g_ascii_isalnum(head[end]) || head[end] == '-' || head[end] == '_' ||
                                 head[end] == '.' || head[end] == ':')) {
      ++end;
    }
    return head.substr(pos, end - pos);
  }

  static std::string embedded_message(GMimeObject* object) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    return inner ? serialized(GMIME_OBJECT(inner)) : std::string();
  }

  // The first plain-text body part is the body; later inline text parts of a mixed message (a
  // list footer, a second note) are appended so their text is not lost.
  void add_text(std::string text) {
    if (!text_taken_) {
      text_taken_ = true;
      message_.text_body = std::move(text);
      return;
    }
    if (text.empty()) return;
    if (!message_.text_body.empty()) {
      if (message_.text_body.back() != '\n') message_.text_body += '\n';
      message_.text_body += '\n';
    }
    message_.text_body += text;
  }

  MailMessage& message_;
  const PartSpill* spill_;
  int parts_ = 0;
  bool text_taken_ = false;
  bool html_taken_ = false;
  bool in_alternative_ = false;
  bool alternative_text_taken_ = false;
};

// ---- headers ----------------------------------------------------------------------------------

void collect_addresses(InternetAddressList* list, std::vector<MailAddress>& out, std::size_t limit, int depth = 0) {
  if (!list || depth > 4) return;
  int count = internet_address_list_length(list);
  for (int i = 0; i < count && out.size() < limit; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, limit, depth + 1);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    MailAddress mail;
    mail.email = valid_utf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    std::string name = detail::shown_line(valid_utf8(internet_address_get_name(address)), detail::kMaxShownNameChars);
    if (!trim(name).empty()) mail.name = std::move(name);
    out.push_back(std::move(mail));
  }
}

// The addresses of every header field called `name`. Encoded words are decoded here rather than by
// GMime, which cuts runs of them (see encoded_words.hpp).
void collect_header_addresses(GMimeObject* object, const char* name, std::vector<MailAddress>& out, std::size_t limit) {
  for (const std::string& raw : raw_headers(object, name)) {
    if (out.size() >= limit) break;
    std::string decoded = detail::decode_address_header(raw);
    GRef<InternetAddressList> list(internet_address_list_parse(nullptr, decoded.c_str()));
    collect_addresses(list.get(), out, limit);
  }
}

std::optional<std::string> header_text(GMimeObject* object, const char* name) {
  const char* value = g_mime_object_get_header(object, name);
  if (!value) return std::nullopt;
  return valid_utf8(trim(value));
}

// The words of a header without angle brackets that look like message identifiers.
std::vector<std::string_view> bare_identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && g_ascii_isspace(text[pos])) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !g_ascii_isspace(text[end])) ++end;
    std::string_view word = text.substr(pos, end - pos);
    if (word.find('@') != std::string_view::npos) out.push_back(word);
    pos = end;
  }
  return out;
}

// The first (or last) "<…>" identifier of In-Reply-To or References. Without angle brackets, the
// first (or last) word that holds an "@"; failing that the whole trimmed text, so that two
// unrelated free-text headers do not end up sharing a thread by a common first word.
std::optional<std::string> header_identifier(std::string_view text, bool last) {
  std::size_t open = last ? text.rfind('<') : text.find('<');
  while (open != std::string_view::npos) {
    std::size_t close = text.find('>', open);
    if (close != std::string_view::npos) return std::string(text.substr(open, close - open + 1));
    if (!last || open == 0) break;
    open = text.rfind('<', open - 1);
  }
  auto words = bare_identifiers(text);
  if (!words.empty()) return std::string(last ? words.back() : words.front());
  text = trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The Content-IDs an HTML body refers to ("cid:" addresses, RFC 2392, in any case, percent-encoded
// or not, with or without angle brackets), in lower case.
std::vector<std::string> referenced_content_ids(std::string_view html) {
  std::vector<std::string> ids;
  std::size_t pos = 0;
  while ((pos = html.find(':', pos)) != std::string_view::npos) {
    ++pos;
    if (pos < 4 || g_ascii_strncasecmp(html.data() + pos - 4, "cid:", 4) != 0) continue;
    const bool bracketed = pos < html.size() && html[pos] == '<';
    std::size_t end = pos;
    while (end < html.size() && !g_ascii_isspace(html[end]) && html[end] != '"' && html[end] != '\'' && html[end] != ')') {
      if (html[end] == '>') {
        if (bracketed) ++end;
        break;
      }
      ++end;
    }
    if (end == pos) continue;
    std::string id = web_address::classify(std::string("cid:").append(html.substr(pos, end - pos))).content_id;
    for (char& c : id) c = g_ascii_tolower(c);
    if (!id.empty()) ids.push_back(std::move(id));
    pos = end;
  }
  return ids;
}

// Pictures the HTML body shows by Content-ID are part of the body, not attachments: they move to
// inline_parts, where the HTML view finds them.
void set_aside_inline_images(MailMessage& message) {
  auto ids = referenced_content_ids(*message.html_body);
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  auto referenced = [&](const AttachmentMeta& a) {
    if (!a.content_id) return false;
    std::string id = web_address::classify("cid:" + *a.content_id).content_id;
    for (char& c : id) c = g_ascii_tolower(c);
    return std::binary_search(ids.begin(), ids.end(), id);
  };
  std::vector<AttachmentMeta> kept;
  for (AttachmentMeta& a : message.attachments) {
    (referenced(a) ? message.inline_parts : kept).push_back(std::move(a));
  }
  message.attachments = std::move(kept);
}

// A cap on addresses per header: a header with hundreds of thousands of addresses is hostile,
// not mail a person reads.
constexpr std::size_t kMaxAddresses = 1000;

struct Parsed {
  MailMessage message;
  std::optional<std::int64_t> header_date_seconds;
};

// Whole minutes rounded toward zero, and the seconds past them.
void set_date(MailMessage& message, std::int64_t seconds) {
  message.date = seconds / 60;
  message.second = static_cast<std::int8_t>(seconds - message.date * 60);
}

// `file` (or -1) is a descriptor of a file holding exactly `raw`: GMime then reads the file instead
// of a copy of the bytes in memory.
std::optional<Parsed> parse(std::string_view raw, FolderRole folder, std::int64_t date_minutes,
                            const PartSpill* spill = nullptr, int file = -1) {
  ensure_gmime();
  if (trim(raw).empty()) return std::nullopt;
  const std::optional<std::string> capped = detail::cap_header_block(raw);
  if (capped) raw = *capped;
  detail::MimeBounds bounds = detail::find_mime_bounds(raw, kMaxMimeDepth, kMaxMimeParts);
  std::string_view input = raw.substr(0, bounds.length);
  // Text that runs on from the header block without the empty line before it is body text (the
  // parser would drop it as a broken header field).
  std::string repaired;
  if (bounds.missing_separator_at < input.size()) {
    repaired.reserve(input.size() + 1);
    repaired.append(input.substr(0, bounds.missing_separator_at)).append("\n").append(input.substr(bounds.missing_separator_at));
    input = repaired;
  }
  const bool from_file = file >= 0 && !capped && repaired.empty() && input.size() == raw.size();
  const int reader = from_file ? dup(file) : -1;
  GRef<GMimeStream> stream(reader >= 0 ? g_mime_stream_fs_new(reader)
                                       : g_mime_stream_mem_new_with_buffer(input.data(), input.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GRef<GMimeMessage> mime(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!mime) return std::nullopt;
  GMimeObject* object = GMIME_OBJECT(mime.get());

  Parsed parsed;
  MailMessage& message = parsed.message;
  std::vector<MailAddress> from;
  collect_header_addresses(object, "From", from, 1);
  if (from.empty()) {
    message.sender.email = "unknown@unknown";
  } else {
    message.sender = std::move(from.front());
  }
  collect_header_addresses(object, "To", message.to, kMaxAddresses);
  collect_header_addresses(object, "Cc", message.cc, kMaxAddresses);

  auto subjects = raw_headers(object, "Subject");
  message.subject = subjects.empty() ? std::string("(no subject)")
                                     : detail::shown_line(detail::decode_header_text(subjects.front()),
                                                          detail::kMaxShownSubjectChars);

  message.message_id = header_text(object, "Message-ID");
  if (auto reply = header_text(object, "In-Reply-To"); reply && !reply->empty()) {
    message.in_reply_to = header_identifier(*reply, false);
  }
  if (auto references = header_text(object, "References")) {
    if (!message.in_reply_to) message.in_reply_to = header_identifier(*references, true);
    // A reply names the whole thread (RFC 5322 §3.6.4), so only well-formed identifiers are kept.
    if (std::string ids = message_id_list(*references, 0); !ids.empty()) message.references = std::move(ids);
  }

  PartWalker(message, spill).walk(g_mime_message_get_mime_part(mime.get()), 0);
  if (message.html_body) {
    set_aside_inline_images(message);
    if (trim(message.text_body).empty()) message.text_body = detail::html_to_text(*message.html_body);
  }

  if (GDateTime* date = g_mime_message_get_date(mime.get())) {
    parsed.header_date_seconds = g_date_time_to_unix(date);
    message.header_date = *parsed.header_date_seconds / 60;  // toward zero, as the arrival time
  }
  message.id = message_id_from_header(message.message_id ? std::optional<std::string_view>(*message.message_id)
                                                         : std::nullopt);
  message.date = date_minutes;
  message.folder = folder;
  return parsed;
}

}  // namespace

std::optional<MailMessage> parse_message(std::string_view raw, FolderRole folder, std::int64_t date_minutes) {
  auto parsed = parse(raw, folder, date_minutes);
  if (!parsed) return std::nullopt;
  return std::move(parsed->message);
}

namespace {

MailMessage fetched(Parsed parsed, const FetchedMessageInfo& info) {
  MailMessage& message = parsed.message;
  if (info.date_seconds) {
    set_date(message, *info.date_seconds);
  } else if (info.date_minutes) {
    message.date = *info.date_minutes;
  } else if (parsed.header_date_seconds) {
    set_date(message, *parsed.header_date_seconds);
  } else {
    message.date = info.fallback_minutes;
  }
  message.uid = info.uid;
  message.read = info.seen;
  message.starred = info.flagged;
  return std::move(message);
}

}  // namespace

std::optional<MailMessage> parse_fetched_message(std::string_view raw, const FetchedMessageInfo& info) {
  auto parsed = parse(raw, info.folder, 0);
  if (!parsed) return std::nullopt;
  return fetched(std::move(*parsed), info);
}

std::optional<MailMessage> parse_fetched_file(const std::filesystem::path& file, const FetchedMessageInfo& info,
                                              const PartSpill& spill) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The bounds and the header block are found in a read-only mapping: its pages are the file's,
  // dropped again when it is unmapped.
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return std::nullopt;
  }
  madvise(mapped, size, MADV_SEQUENTIAL);
  auto parsed = parse(std::string_view(static_cast<const char*>(mapped), size), info.folder, 0, &spill, fd);
  munmap(mapped, size);
  close(fd);
  if (!parsed) return std::nullopt;
  return fetched(std::move(*parsed), info);
}

}  // namespace vemo::mail
