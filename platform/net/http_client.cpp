// The HTTP clients over libcurl.
#include "net/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/curl_transfer.hpp"

namespace vemo::net::http {

namespace {

// call_once limits curl_global_init to a single run per process, however many clients start on
// different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state that both libcurl callbacks reach through WRITEDATA and HEADERDATA; too_large
// tells a size abort apart from other transfer errors.
struct Transfer {
  Response response;
  std::size_t max_body = 0;
  bool too_large = false;
};

// Returning fewer bytes than given makes libcurl abort with a write error, and too_large lets
// perform report it as a size problem. Example: limit 8 MiB, 8 MiB already held, a 16 KiB chunk
// arrives: the sum exceeds the limit, so nothing is appended.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->response.body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

// libcurl passes one header line per call, ending in CRLF. A status line starts a new list, so
// only the final response's headers remain; lines without a colon, such as the blank end line, are
// skipped. Example: "Content-Type:  text/plain\r\n" becomes name "Content-Type", value
// "text/plain".
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response (after a redirect or 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

bool scheme_allowed(std::string_view url, bool allow_http) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != prefix[i]) return false;
    return true;
  };
  return lower_starts("https://") || (allow_http && lower_starts("http://"));
}

// Steps: scheme check, TLS configuration, handle options, headers, method, then run_transfer. The
// cleanup object frees the header list and the handle on every return path.
Result<Response> perform(const ClientOptions& options, const Request& request, const std::atomic<bool>* abort) {
  global_init();
  if (!scheme_allowed(request.url, options.allow_plain_http))
    return fail(std::string("HTTP request refused: only https addresses are allowed"));
  std::shared_ptr<const ClientConfig> tls = options.tls;
  if (!tls) {
    auto shared = client_config();
    if (!shared) return fail(shared.error());
    tls = *shared;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return fail(std::string("HTTP client could not be created"));
  // Declared right after the handle exists, so every later early return frees it and any header
  // list built so far.
  struct Cleanup {
    CURL* curl;
    curl_slist* headers = nullptr;
    ~Cleanup() {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
    }
  } cleanup{curl};

  Transfer transfer;
  transfer.max_body = options.max_body_bytes;
  // libcurl writes a detailed message here on failure; zero-filled so an empty first byte means
  // nothing was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.allow_plain_http ? "http,https" : "https";

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Using the same list for redirects keeps a followed redirect from leaving https when plain http
  // is not allowed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // NOSIGNAL stops libcurl from using signals for its timeouts, since perform also runs on the
  // client's worker thread.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  // An empty string offers every encoding libcurl supports and makes it decode the body before
  // on_body, so max_body_bytes limits decoded bytes.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (auto ok = tls->apply_to_curl(curl); !ok) return fail(ok.error());

  for (const Header& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    // A CR or LF in a name or value would split the line into extra header lines, so the request
    // is refused before anything is sent.
    if (line.find_first_of("\r\n") != std::string::npos) return fail(std::string("HTTP request refused: a header contains a line break"));
    cleanup.headers = curl_slist_append(cleanup.headers, line.c_str());
  }
  if (cleanup.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, cleanup.headers);

  // GET and POST use libcurl's own modes; any other method is sent as a custom verb, with a body
  // only when one is given. POSTFIELDS points into request.body without copying, and request
  // outlives run_transfer here.
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // The time limit is libcurl's own (its text says "timed out"); the loop only watches the abort flag.
  auto outcome = run_transfer(curl, abort, options.timeout + std::chrono::seconds(1));
  if (outcome.end == TransferEnd::aborted) return fail(std::string("HTTP request cancelled"));
  // run_transfer's deadline sits one second after libcurl's, so this branch is reached only when
  // libcurl has not ended the transfer by then.
  if (outcome.end == TransferEnd::timed_out) return fail(std::string("HTTP request failed: operation timed out"));
  auto code = static_cast<CURLcode>(outcome.curl_code);
  if (code != CURLE_OK) {
    // Checked first because a size abort reports as a write error, whose libcurl text would not
    // say why.
    if (transfer.too_large) return fail(std::string("HTTP response is too large"));
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    return fail("HTTP request failed: " + detail);
  }
  // Read only after success: an error status such as 404 is still a successful Response.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace

// Each byte outside the unreserved set becomes '%' plus two uppercase hex digits, from its high
// and low four bits. Example: ' ' (0x20) gives "%20" and '/' gives "%2F"; the bytes of UTF-8 text
// are encoded one by one.
std::string encode_component(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Example: {{"a","1 2"},{"b","x/y"}} gives "a=1%202&b=x%2Fy"; a space becomes %20, never '+'.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += encode_component(name);
    out += '=';
    out += encode_component(value);
  }
  return out;
}

// blocking_client

Result<blocking_client> blocking_client::create(ClientOptions options) {
  // A null tls is resolved here once, so every send uses a fixed configuration and perform never
  // needs its own fallback.
  global_init();
  if (!options.tls) {
    auto shared = client_config();
    if (!shared) return fail(shared.error());
    options.tls = *shared;
  }
  return blocking_client(std::move(options));
}

// No abort flag is passed, so only the time limit can end a blocking request early.
Result<Response> blocking_client::send(const Request& request) const { return perform(options_, request, nullptr); }

Result<Response> blocking_client::get(const std::string& url, std::vector<Header> headers) const {
  return send(Request{"GET", url, std::move(headers), {}});
}

Result<Response> blocking_client::post_form(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& fields) const {
  return send(Request{"POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
                      form_encode(fields)});
}

// client

struct client::Impl {
  // Set before the worker starts and only read afterwards, so the worker reads it without the
  // lock.
  ClientOptions options;
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex together with stopping; each entry pairs a request with the callback that
  // answers it.
  std::deque<std::pair<Request, Callback>> queue;
  bool stopping = false;
  // Atomic because run_transfer on the worker reads it while cancel_all or the destructor set it
  // from other threads. It is reset under the lock whenever a job is taken, so a cancel reaches
  // only the job already in flight.
  std::atomic<bool> abort_current{false};
  std::thread worker;

  // Waits for a job or stop, takes one job under the lock, then runs the transfer and its callback
  // with the lock released, so send and cancel_all never wait on a transfer. Jobs run one at a
  // time, in queue order.
  void run() {
    for (;;) {
      std::pair<Request, Callback> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !queue.empty(); });
        // Stop wins over queued jobs; the destructor has already taken those with take_queue.
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
        abort_current = false;
      }
      Result<Response> result = perform(options, job.first, &abort_current);
      if (job.second) job.second(std::move(result));
    }
  }

  // Sets the abort flag and empties the queue in one locked step, so the worker cannot take a
  // queued job between the two.
  std::deque<std::pair<Request, Callback>> take_queue() {
    std::lock_guard lock(mutex);
    abort_current = true;
    return std::exchange(queue, {});
  }
};

client::client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<client>> client::create(ClientOptions options) {
  global_init();
  if (!options.tls) {
    auto shared = client_config();
    if (!shared) return fail(shared.error());
    options.tls = *shared;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  try {
    // The thread gets a raw Impl pointer; impl_ keeps Impl alive until the destructor has joined
    // the worker.
    impl->worker = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("HTTP worker could not be started: ") + e.what());
  }
  return std::unique_ptr<client>(new client(std::move(impl)));
}

// Order: take the queue and abort the running job, set stopping, wake and join the worker, then
// answer the dropped jobs. Those callbacks run on the destroying thread after the join, not on the
// worker.
client::~client() {
  auto dropped = impl_->take_queue();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->worker.joinable()) impl_->worker.join();
  for (auto& [request, done] : dropped)
    if (done) done(fail(std::string("HTTP request cancelled")));
}

// notify_one is enough because only the worker waits on wake.
void client::send(Request request, Callback done) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue.emplace_back(std::move(request), std::move(done));
  }
  impl_->wake.notify_one();
}

// The callback moves its result into the sender, so the receiver gets one value: from the worker,
// or for a dropped job from the thread that cancelled it.
Receiver<Result<Response>> client::send(Request request) {
  auto [tx, rx] = oneshot<Result<Response>>();
  send(std::move(request), [tx = std::move(tx)](Result<Response> r) mutable { tx.send(std::move(r)); });
  return std::move(rx);
}

// The job in flight ends through the abort flag and is answered by perform on the worker; queued
// jobs are answered here, on the calling thread.
void client::cancel_all() {
  auto dropped = impl_->take_queue();
  for (auto& [request, done] : dropped)
    if (done) done(fail(std::string("HTTP request cancelled")));
}

}  // namespace vemo::net::http
