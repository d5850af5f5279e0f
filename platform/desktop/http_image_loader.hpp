// A ready-made ImageStore loader: a blocking HTTP(S) GET with libcurl, run on the store's threads.
#pragma once

#include <cstddef>
#include <string>

#include "desktop/image_store.hpp"

namespace vemo::ui {

struct HttpImageOptions {
  long connect_timeout_seconds = 5;
  long total_timeout_seconds = 15;
  std::size_t max_bytes = 8u << 20;  // a longer answer is abandoned
  long max_redirects = 3;
  std::string user_agent = "Vemo";
};

// Answers the body of a 200 response to an http or https address, and nothing on any other
// status, a redirect loop, a timeout, a TLS failure (certificates are always verified) or an
// oversized body.
ImageLoader http_image_loader(HttpImageOptions options = {});

}  // namespace vemo::ui
