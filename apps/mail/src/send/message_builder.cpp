// Building outgoing messages with GMime: the only place in this module that touches GMime.
#include "send/message_builder.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <tuple>
#include <vector>

#include "send/address_syntax.hpp"

namespace vemo::mail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// GObject references released at scope end.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* p_) : p(p_) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p; }
};

// Line breaks of any kind become LF; GMime writes every line end as CRLF.
std::string unix_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

GMimePart* make_part(const char* type, const char* subtype, const std::string& bytes) {
  GMimePart* part = g_mime_part_new_with_type(type, subtype);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
  GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(part, content);
  g_object_unref(content);
  g_object_unref(stream);
  return part;
}

// Text stays readable on the wire: 7bit when it is short-lined ASCII, else quoted-printable (never
// base64, whose encoded line ends would escape the CRLF conversion).
GMimeContentEncoding text_encoding(std::string_view text) {
  std::size_t line = 0;
  for (unsigned char c : text) {
    if (c >= 0x80 || c == 0) return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    line = c == '\n' ? 0 : line + 1;
    if (line > 900) return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  }
  return GMIME_CONTENT_ENCODING_7BIT;
}

GMimePart* make_text_part(const char* type, const char* subtype, std::string_view text) {
  std::string content = unix_newlines(text);
  GMimePart* part = make_part(type, subtype, content);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  g_mime_part_set_content_encoding(part, text_encoding(content));
  return part;
}

// Header encoding keeps a display name on its header even when it holds a line break: GMime
// writes it as an encoded word. We still fold line breaks to spaces first, because a name is one
// line of text to every reader.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

void add_mailbox(GMimeMessage* message, GMimeAddressType type, const AddressEntry& entry) {
  std::string name = entry.display_name ? one_line(*entry.display_name) : std::string();
  g_mime_message_add_mailbox(message, type, name.empty() ? nullptr : name.c_str(), entry.address.c_str());
}

// Control characters (C0, DEL, C1) never reach a header, whatever the draft holds.
std::string without_controls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A name that can go out as a quoted string as it is; every other one is written RFC 2231-encoded.
bool is_plain_name(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '%' || c == '*' || c == '\'') return false;
  return name.size() <= 60;
}

// RFC 2231 section 3/4: "<attribute>*0*=utf-8''<pct-encoded>", continued over lines of bounded
// length, with every byte outside attr-char percent-encoded.
std::string rfc2231_parameter(std::string_view attribute, std::string_view value) {
  static constexpr std::string_view kSafe = "!#$&+-.^_`|~";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces(1);
  for (unsigned char c : value) {
    if (pieces.back().size() >= 60) pieces.emplace_back();
    if (c < 0x80 && std::isalnum(c)) {
      pieces.back() += static_cast<char>(c);
    } else if (kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      pieces.back() += static_cast<char>(c);
    } else {
      pieces.back() += '%';
      pieces.back() += kHex[c >> 4];
      pieces.back() += kHex[c & 0xF];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out += ";\n ";
    out += attribute;
    out += "*" + std::to_string(i) + "*=";
    if (i == 0) out += "utf-8''";
    out += pieces[i];
  }
  return out;
}

// Writes the header from its value and its other parameters, with the name parameter RFC 2231-
// encoded: GMime would write a short ASCII name as a quoted string whatever it holds.
void write_header(GMimeObject* object, const char* header, std::string value, GMimeParamList* params,
                  const char* attribute, std::string_view name) {
  g_mime_param_list_remove(params, attribute);
  GString* others = g_string_new(nullptr);
  g_mime_param_list_encode(params, nullptr, FALSE, others);
  value = " " + value + std::string(others->str, others->len) + rfc2231_parameter(attribute, name) + "\n";
  g_string_free(others, TRUE);
  if (GMimeHeader* h = g_mime_header_list_get_header(g_mime_object_get_header_list(object), header))
    g_mime_header_set_raw_value(h, value.c_str());
}

void set_attachment_name(GMimePart* part, std::string_view filename) {
  std::string name = without_controls(filename);
  if (name.empty()) name = "attachment";
  g_mime_part_set_filename(part, name.c_str());
  if (is_plain_name(name)) return;
  GMimeObject* object = GMIME_OBJECT(part);
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  write_header(object, "Content-Disposition", g_mime_content_disposition_get_disposition(disposition),
               g_mime_content_disposition_get_parameters(disposition), "filename", name);
  GMimeContentType* type = g_mime_object_get_content_type(object);
  char* mime_type = g_mime_content_type_get_mime_type(type);
  write_header(object, "Content-Type", mime_type, g_mime_content_type_get_parameters(type), "name", name);
  g_free(mime_type);
}

std::string message_id_domain(std::string_view address) {
  auto at = address.rfind('@');
  if (at != std::string_view::npos && check_address(address)) {
    std::string_view domain = address.substr(at + 1);
    if (!domain.empty() && domain.front() != '[') return std::string(domain);
  }
  return "vemo.invalid";
}

}  // namespace

std::vector<AddressEntry> parse_address_list(std::string_view text) {
  std::vector<AddressEntry> entries;
  std::size_t start = 0;
  while (start <= text.size()) {
    // A separator inside a quoted display name ("Doe, Jane" <jane@example.com>) does not split.
    std::size_t end = start;
    bool quoted = false;
    while (end < text.size() && (quoted || (text[end] != ',' && text[end] != ';'))) {
      if (text[end] == '\\' && quoted && end + 1 < text.size()) ++end;
      else if (text[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string_view piece = trim(text.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    auto open = piece.find('<');
    auto close = open == std::string_view::npos ? std::string_view::npos : piece.find('>', open + 1);
    if (close != std::string_view::npos) {
      std::string_view name = trim(piece.substr(0, open));
      std::string unquoted;
      if (!name.empty() && name.front() == '"') {
        // A quoted string ends at its first unescaped quote: an escaped quote just before it
        // ("Pat \"P\"") belongs to the name.
        for (std::size_t i = 1; i < name.size() && name[i] != '"'; ++i) {
          if (name[i] == '\\' && i + 1 < name.size()) ++i;
          unquoted.push_back(name[i]);
        }
        unquoted = std::string(trim(unquoted));
      } else {
        while (!name.empty() && name.back() == '"') name.remove_suffix(1);
        for (std::size_t i = 0; i < name.size(); ++i) {
          if (name[i] == '\\' && i + 1 < name.size()) ++i;
          unquoted.push_back(name[i]);
        }
      }
      entries.push_back({std::string(trim(piece.substr(open + 1, close - open - 1))), std::move(unquoted)});
    } else {
      entries.push_back({std::string(piece), std::nullopt});
    }
  }
  return entries;
}

AddressEntry sender_mailbox(const StoredConfig& config) {
  AddressEntry sender{config.email, std::nullopt};
  if (!config.display_name.empty()) sender.display_name = config.display_name;
  return sender;
}

Result<std::string> build_message(const AddressEntry& sender, const DraftData& draft,
                                  const AttachmentLoader& load_attachment, std::string_view message_id) {
  init_gmime();
  auto to = parse_address_list(draft.to);
  auto cc = parse_address_list(draft.cc);

  // Attachments first: a missing one fails the build before anything else is assembled.
  std::vector<std::string> contents;
  for (const DraftAttachment& attachment : draft.attachments) {
    if (!load_attachment) return fail(std::string("attachment content is unavailable"));
    auto bytes = load_attachment(attachment.content_id);
    if (!bytes) return fail(bytes.error());
    contents.push_back(std::move(*bytes));
  }

  Ref<GMimeMessage> message(g_mime_message_new(FALSE));
  add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, sender);
  for (const auto& entry : to)
    if (is_valid_address(entry.address)) add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, entry);
  for (const auto& entry : cc)
    if (is_valid_address(entry.address)) add_mailbox(message.get(), GMIME_ADDRESS_TYPE_CC, entry);
  g_mime_message_set_subject(message.get(), draft.subject.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  if (std::string given = message_id_list(message_id, 1); !given.empty()) {
    g_mime_message_set_message_id(message.get(), given.substr(1, given.size() - 2).c_str());
  } else {
    char* id = g_mime_utils_generate_message_id(message_id_domain(sender.address).c_str());
    g_mime_message_set_message_id(message.get(), id);
    g_free(id);
  }
  // Threading (RFC 5322 §3.6.4): only well-formed identifiers, the thread trimmed in its middle.
  for (auto [header, value, limit] : {std::tuple{"In-Reply-To", &draft.in_reply_to, std::size_t{1}},
                                      std::tuple{"References", &draft.references, std::size_t{20}}}) {
    const std::string ids = *value ? message_id_list(**value, limit) : std::string();
    if (!ids.empty()) g_mime_object_set_header(GMIME_OBJECT(message.get()), header, ids.c_str(), nullptr);
  }
  g_mime_object_set_header(GMIME_OBJECT(message.get()), "MIME-Version", "1.0", nullptr);

  Ref<GMimePart> text(make_text_part("text", "plain", draft.body));
  GMimeObject* body = GMIME_OBJECT(text.get());
  Ref<GMimeMultipart> alternative(nullptr);
  if (draft.html_body) {
    alternative.p = g_mime_multipart_new_with_subtype("alternative");
    Ref<GMimePart> html(make_text_part("text", "html", *draft.html_body));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(text.get()));
    g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html.get()));
    body = GMIME_OBJECT(alternative.get());
  }

  Ref<GMimeMultipart> mixed(nullptr);
  if (!draft.attachments.empty() || draft.calendar_ics) {
    mixed.p = g_mime_multipart_new_with_subtype("mixed");
    g_mime_multipart_add(mixed.get(), body);
    for (std::size_t i = 0; i < draft.attachments.size(); ++i) {
      const DraftAttachment& attachment = draft.attachments[i];
      GMimeContentType* type = g_mime_content_type_parse(nullptr, without_controls(attachment.mime).c_str());
      Ref<GMimePart> part(make_part("application", "octet-stream", contents[i]));
      if (type && g_mime_content_type_get_media_type(type) && g_mime_content_type_get_media_subtype(type)) {
        g_mime_object_set_content_type(GMIME_OBJECT(part.get()), type);
      }
      if (type) g_object_unref(type);
      // A text attachment says how its bytes are to be read (RFC 2046 §4.1.2); bytes that are not
      // UTF-8 are marked as of an unknown 8-bit charset (RFC 1428) rather than guessed.
      GMimeContentType* part_type = g_mime_object_get_content_type(GMIME_OBJECT(part.get()));
      if (g_ascii_strcasecmp(g_mime_content_type_get_media_type(part_type), "text") == 0) {
        const std::string& bytes = contents[i];
        const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return c > 0 && (c & 0x80) == 0; });
        const char* charset = ascii ? "us-ascii"
                              : g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) ? "utf-8"
                                                                                                         : "unknown-8bit";
        g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", charset);
      }
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      set_attachment_name(part.get(), attachment.filename);  // last: it writes the headers' final form
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    if (draft.calendar_ics) {
      std::string ics = unix_newlines(*draft.calendar_ics);
      Ref<GMimePart> invitation(make_part("text", "calendar", ics));
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(invitation.get()), "method", "REQUEST");
      g_mime_part_set_filename(invitation.get(), "invitation.ics");
      g_mime_part_set_content_encoding(invitation.get(), text_encoding(ics));
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(invitation.get()));
    }
    body = GMIME_OBJECT(mixed.get());
  }
  g_mime_message_set_mime_part(message.get(), body);

  GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  Ref<GMimeStream> out(g_mime_stream_mem_new());
  gssize written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
  g_mime_format_options_free(options);
  if (written < 0) return fail(std::string("could not write the message"));
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string delivered_message_id(std::string_view message) {
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find("\r\n", at);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(at, end - at);
    if (line.empty()) break;  // the end of the header block
    at = end + 2;
    constexpr std::string_view kName = "message-id:";
    if (line.size() < kName.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < kName.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    if (!same) continue;
    std::string value(line.substr(kName.size()));
    // A folded header continues on lines that start with white space.
    while (at < message.size() && (message[at] == ' ' || message[at] == '\t')) {
      end = message.find("\r\n", at);
      if (end == std::string_view::npos) end = message.size();
      value += message.substr(at, end - at);
      at = end + 2;
    }
    return std::string(trim(value));
  }
  return {};
}

}  // namespace vemo::mail
