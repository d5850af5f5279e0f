// Escaping text for HTML/XML output.
#pragma once

#include <string>
#include <string_view>

namespace vemo::codecs::xml_escape {

// Text content: & < > become entities. Characters not allowed in XML 1.0 (C0 controls other than
// tab, line feed and carriage return) are dropped.
std::string escape_text(std::string_view text);
// Attribute values (double- or single-quoted): & < > " ' become entities; tab, line feed and
// carriage return become character references so they survive attribute normalisation.
std::string escape_attr(std::string_view text);

}  // namespace vemo::codecs::xml_escape
