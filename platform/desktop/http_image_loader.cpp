// The libcurl image loader.
#include "desktop/http_image_loader.hpp"

#include <curl/curl.h>

#include <mutex>

#include "base/log.hpp"

namespace vemo::ui {

namespace {

// Holds the body of one request. `limit` is the byte cap taken from the options, and `too_large`
// records that this cap, not the network, ended the transfer.
struct Download {
  std::vector<std::uint8_t> bytes;
  std::size_t limit;
  bool too_large = false;
};

// Appends each chunk unless doing so would take the body past the limit. With an 8 MiB limit and a
// body already 100 bytes short of it, a 200-byte chunk is refused and the whole transfer fails.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  std::size_t n = size * count;
  if (download->bytes.size() + n > download->limit) {
    download->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  download->bytes.insert(download->bytes.end(), data, data + n);
  return n;
}

bool is_http_address(const std::string& address) {
  return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

}  // namespace

ImageLoader http_image_loader(HttpImageOptions options) {
  static std::once_flag curl_ready;
  // curl's global setup runs once per process, before the first loader is returned, however many
  // loaders are created.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The options are copied into the loader, and each call creates and cleans up its own easy
  // handle.
  return [options](const std::string& address) -> std::optional<std::vector<std::uint8_t>> {
    if (!is_http_address(address)) return std::nullopt;
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    Download download{{}, options.max_bytes};
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options.max_redirects);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.total_timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // timeouts without signals: we run on worker threads
    // Lets curl refuse a body whose announced length is already over the limit; when no length is
    // announced, on_data enforces the limit.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    CURLcode rc = curl_easy_perform(curl);
    // The status is read before cleanup because the handle cannot be used afterwards.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
      // The address is not logged: it can carry a hash of someone's e-mail address.
      log::info("image loader: request failed", {{"error", download.too_large ? "answer too large" : curl_easy_strerror(rc)}});
      return std::nullopt;
    }
    // A completed transfer with any other status, such as 404 or 304, gives nothing even if it had
    // a body.
    if (status != 200) return std::nullopt;
    return std::move(download.bytes);
  };
}

}  // namespace vemo::ui
