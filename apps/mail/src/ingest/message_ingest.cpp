// The one place that wraps GMime. A message is parsed once; one recursive walk over its parts
// decides the plain-text body, the HTML body and the attachments. Text is always handed out as
// valid UTF-8: declared charsets are converted through iconv, and invalid sequences, unknown
// charsets and undeclared 8-bit bytes become U+FFFD instead of failing.
#include "ingest/message_ingest.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "content/media_type.hpp"
#include "ingest/header_cap.hpp"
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

void append_replacement(std::string& out) { out.append("\xEF\xBF\xBD"); }

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid or truncated.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = byte(pos);
  std::size_t left = s.size() - pos;
  auto cont = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    unsigned char c1 = byte(pos + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = byte(pos + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Valid UTF-8 with every invalid byte replaced by U+FFFD and NUL characters dropped.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Copy runs of ASCII in one go: the common case.
    std::size_t run = pos;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != '\0') ++run;
    out.append(s.substr(pos, run - pos));
    pos = run;
    if (pos >= s.size()) break;
    if (s[pos] == '\0') {
      ++pos;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, pos);
    if (n == 0) {
      append_replacement(out);
      ++pos;
    } else {
      out.append(s.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string valid_utf8(const char* s) { return s ? valid_utf8(std::string_view(s)) : std::string(); }

bool is_utf8_family(std::string_view charset) {
  std::string lower;
  for (char c : charset) lower += static_cast<char>(g_ascii_tolower(c));
  return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii" || lower.empty();
}

// The bytes converted from `charset` to UTF-8. Unknown charsets are read as UTF-8; a sequence
// the converter rejects becomes one U+FFFD and conversion goes on after it.
std::string to_utf8(std::string_view bytes, const char* charset) {
  if (!charset || is_utf8_family(charset)) return valid_utf8(bytes);
  iconv_t cd = g_mime_iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return valid_utf8(bytes);
  std::string out;
  std::vector<char> buffer(bytes.size() * 2 + 64);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    std::size_t rc = in_left > 0 ? iconv(cd, &in, &in_left, &dst, &dst_left)
                                 : iconv(cd, nullptr, nullptr, &dst, &dst_left);
    int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    if (rc != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (err == E2BIG) continue;
    // EILSEQ (invalid here) or EINVAL (cut short at the end): replace one byte and go on.
    append_replacement(out);
    if (in_left == 0) break;
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  g_mime_iconv_close(cd);
  return valid_utf8(out);
}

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

std::string part_filename(GMimeObject* object) {
  const char* name = nullptr;
  if (GMIME_IS_PART(object)) {
    name = g_mime_part_get_filename(GMIME_PART(object));
  } else {
    name = g_mime_object_get_content_disposition_parameter(object, "filename");
    if (!name) name = g_mime_object_get_content_type_parameter(object, "name");
  }
  return detail::shown_attachment_name(valid_utf8(name), "attachment.bin");
}

AttachmentMeta make_attachment(GMimeObject* object, std::string content) {
  AttachmentMeta meta;
  meta.filename = part_filename(object);
  meta.mime = std::string(media_type_for(meta.filename));
  meta.size = content.size();
  meta.has_content = !content.empty();
  meta.content.assign(content.begin(), content.end());
  return meta;
}

// One walk over the part tree, in part order, within the depth and part limits.
class PartWalker {
 public:
  explicit PartWalker(MailMessage& message) : message_(message) {}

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
      message_.attachments.push_back(make_attachment(object, embedded_message(object)));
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
    if (!attachment && g_mime_content_type_is_type(type, "text", "html") && !html_taken_) {
      html_taken_ = true;
      std::string html = decode_text(part);
      if (!html.empty()) message_.html_body = std::move(html);
      return;
    }
    message_.attachments.push_back(make_attachment(object, decoded_content(part)));
  }

 private:
  static std::string decode_text(GMimePart* part) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return normalize_newlines(to_utf8(decoded_content(part), charset));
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

// A cap on addresses per header: a header with hundreds of thousands of addresses is hostile,
// not mail a person reads.
constexpr std::size_t kMaxAddresses = 1000;

struct Parsed {
  MailMessage message;
  std::optional<std::int64_t> header_date_minutes;
};

std::optional<Parsed> parse(std::string_view raw, FolderRole folder, std::int64_t date_minutes) {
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
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(input.data(), input.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GRef<GMimeMessage> mime(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!mime) return std::nullopt;
  GMimeObject* object = GMIME_OBJECT(mime.get());

  Parsed parsed;
  MailMessage& message = parsed.message;
  std::vector<MailAddress> from;
  collect_addresses(g_mime_message_get_from(mime.get()), from, 1);
  if (from.empty()) {
    message.sender.email = "unknown@unknown";
  } else {
    message.sender = std::move(from.front());
  }
  collect_addresses(g_mime_message_get_to(mime.get()), message.to, kMaxAddresses);
  collect_addresses(g_mime_message_get_cc(mime.get()), message.cc, kMaxAddresses);

  const char* subject = g_mime_message_get_subject(mime.get());
  message.subject = subject ? detail::shown_line(valid_utf8(subject), detail::kMaxShownSubjectChars)
                            : std::string("(no subject)");

  message.message_id = header_text(object, "Message-ID");
  if (auto reply = header_text(object, "In-Reply-To"); reply && !reply->empty()) {
    message.in_reply_to = header_identifier(*reply, false);
  } else if (auto references = header_text(object, "References")) {
    message.in_reply_to = header_identifier(*references, true);
  }

  PartWalker(message).walk(g_mime_message_get_mime_part(mime.get()), 0);

  if (GDateTime* date = g_mime_message_get_date(mime.get())) {
    parsed.header_date_minutes = g_date_time_to_unix(date) / 60;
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

std::optional<MailMessage> parse_fetched_message(std::string_view raw, const FetchedMessageInfo& info) {
  auto parsed = parse(raw, info.folder, 0);
  if (!parsed) return std::nullopt;
  MailMessage& message = parsed->message;
  message.date = info.date_minutes ? *info.date_minutes : parsed->header_date_minutes.value_or(info.fallback_minutes);
  message.read = info.seen;
  message.starred = info.flagged;
  return std::move(message);
}

}  // namespace vemo::mail
