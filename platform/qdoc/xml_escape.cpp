// XML/HTML escaping of text content and attribute values.
#include "qdoc/xml_escape.hpp"

namespace vemo::codecs::xml_escape {

namespace {

// C0 controls other than tab, line feed and carriage return cannot appear in XML 1.0 at all.
bool forbidden(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// One pass for both forms: attribute values also escape quotes and the white space that
// attribute-value normalisation would turn into spaces.
std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    const char* entity = nullptr;
    switch (c) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = attribute ? "&quot;" : nullptr; break;
      case '\'': entity = attribute ? "&#39;" : nullptr; break;
      case '\t': entity = attribute ? "&#9;" : nullptr; break;
      case '\n': entity = attribute ? "&#10;" : nullptr; break;
      case '\r': entity = attribute ? "&#13;" : nullptr; break;
      default: break;
    }
    if (entity) out += entity;
    else if (!forbidden(c)) out.push_back(ch);
  }
  return out;
}

}  // namespace

std::string escape_text(std::string_view text) { return escape(text, false); }
std::string escape_attr(std::string_view text) { return escape(text, true); }

}  // namespace vemo::codecs::xml_escape
