// Internal to ingestion: the readable text of an HTML body, for a message that has no plain-text
// part (list snippet, search, reply quotation, the reader's text). Scripts, styles and the head's
// title are dropped; block elements and <br> end lines, list items start with "- ", entities are
// decoded, a link keeps its target as "text (url)" when the target differs from the text, and
// white space is collapsed outside <pre>. The input is hostile: any bytes give text, in linear time.
#pragma once

#include <string>
#include <string_view>

namespace vemo::mail::detail {

std::string html_to_text(std::string_view html);

}  // namespace vemo::mail::detail
