// Internal to ingestion: what a received message may put in front of the user. Names and subjects
// come from whoever sent the message, so they are cleaned once, here, for every place that shows
// them (list, reader, accessibility tree, save dialog):
//   - bidirectional embedding, override and isolate controls are dropped, so "invoice" + U+202E +
//     "fdp.exe" reads "invoicefdp.exe" with its real extension last, as the file system sees it;
//   - control characters become spaces (a line break cannot start a second line of a name);
//   - the length is bounded.
// Attachment names additionally lose any folder part ("../", "/etc/", "C:\") and keep their
// extension when cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vemo::mail::detail {

inline constexpr std::size_t kMaxShownSubjectChars = 998;
inline constexpr std::size_t kMaxShownNameChars = 256;
inline constexpr std::size_t kMaxAttachmentNameChars = 180;

// `text` (valid UTF-8) as one line: bidi controls dropped, control characters as spaces, runs of
// white space kept, cut to `max_chars` characters.
std::string shown_line(std::string_view text, std::size_t max_chars);

// A received attachment's file name, safe to show and to suggest when saving: one line, no folder
// part, not "." or "..", at most kMaxAttachmentNameChars characters with the extension kept;
// `fallback` when nothing usable remains.
std::string shown_attachment_name(std::string_view name, std::string_view fallback);

}  // namespace vemo::mail::detail
