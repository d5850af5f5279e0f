// The extension table and the attachment kinds of media_type.hpp.
#include "content/media_type.hpp"

#include <array>
#include <string>
#include <utility>

namespace vemo::mail {
namespace {

// Each pair maps a lower-case extension, without its dot, to a media type. media_type_for walks
// the pairs in order and returns the first whose extension matches exactly, so an extension must
// appear in lower case here to be found.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMediaTypes = {{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"ics", "text/calendar"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"doc", "application/msword"},
    {"docx", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.ms-powerpoint"},
    {"json", "application/json"},
    {"eml", "message/rfc822"},
    {"asc", "application/pgp-signature"},
    {"p7s", "application/pkcs7-signature"},
}};

// Only the ASCII letters A to Z are lowered; any other byte, including UTF-8 sequences, is copied
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string_view media_type_for(std::string_view file_name) {
  // Only the last dot counts: "backup.tar.gz" gives "gz", which is application/gzip. A name with
  // no dot is compared whole, so "README" becomes "readme" and falls through to octet-stream.
  std::size_t dot = file_name.rfind('.');
  std::string extension = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (const auto& [ext, type] : kMediaTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

// The order of the tests matters: "application/gzip" already matches "zip", and
// "application/x-tar" matches "tar", so both are Archive.
AttachmentKind attachment_kind(std::string_view media_type) {
  std::string type = ascii_lower(media_type);
  if (type.starts_with("image/")) return AttachmentKind::Image;
  if (contains(type, "pdf") || type.starts_with("text/")) return AttachmentKind::Document;
  if (contains(type, "zip") || contains(type, "compressed") || contains(type, "tar") || contains(type, "gzip")) {
    return AttachmentKind::Archive;
  }
  if (contains(type, "calendar")) return AttachmentKind::Calendar;
  return AttachmentKind::File;
}

}  // namespace vemo::mail
