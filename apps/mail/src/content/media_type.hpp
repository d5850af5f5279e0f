// The media type of an attachment by its file name's extension, and the kind of attachment (for
// icons) by its media type. Received attachments and staged files use the same table; the part's
// own Content-Type is not trusted for it.
#pragma once

#include <string_view>

namespace vemo::mail {

// The text after the last "." (or the whole name), compared in lower case;
// "application/octet-stream" for anything not in the table.
std::string_view media_type_for(std::string_view file_name);

enum class AttachmentKind { Image, Document, Archive, Calendar, File };

// First match wins: image/… → Image; contains "pdf" or starts with text/ → Document; contains
// "zip", "compressed", "tar" or "gzip" → Archive; contains "calendar" → Calendar; else File.
AttachmentKind attachment_kind(std::string_view media_type);

}  // namespace vemo::mail
