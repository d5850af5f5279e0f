// Reading a built or delivered message back with GMime in tests: the parsed message with its
// headers, a part's media type and its decoded content.
#pragma once

#include <gmime/gmime.h>

#include <string>

namespace vemo::mail::testing {

struct ParsedMessage {
  GMimeMessage* message = nullptr;
  explicit ParsedMessage(const std::string& bytes) {
    g_mime_init();
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
  }
  ~ParsedMessage() {
    if (message) g_object_unref(message);
  }
  ParsedMessage(const ParsedMessage&) = delete;
  ParsedMessage& operator=(const ParsedMessage&) = delete;
  std::string header(const char* name) const {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message), name);
    return v ? v : "";
  }
};

inline std::string type_of(GMimeObject* object) {
  char* s = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(object));
  std::string out = s;
  g_free(s);
  return out;
}

// The part's content with its transfer encoding undone.
inline std::string decoded(GMimeObject* object) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  std::string s(reinterpret_cast<char*>(bytes->data), bytes->len);
  g_object_unref(out);
  return s;
}

}  // namespace vemo::mail::testing
