// HTTP clients over libcurl: `http::blocking_client` (token requests) and `http::client`
// (asynchronous: requests run on the client's own worker thread and answer through a callback or a
// one-shot channel; used by provider discovery and avatar loading).
//
// Only https is allowed unless a test opts in; TLS uses the shared ClientConfig. Redirects are not
// followed unless asked (then only to https, at most 5). Error texts name the transport problem and
// never contain request bodies or headers, which may carry secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "net/client_config.hpp"

namespace vemo::net::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
  std::vector<Header> headers;  // names as sent by the server
  bool ok() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  std::string user_agent = "Vemo Mail";
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // whole request
  std::shared_ptr<const ClientConfig> tls;                      // null: client_config()
  bool follow_redirects = false;
  std::size_t max_body_bytes = 8 * 1024 * 1024;  // larger answers fail
  bool allow_plain_http = false;                 // tests against loopback servers only
};

// application/x-www-form-urlencoded, fields kept in the given order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Percent-encodes everything but unreserved characters (RFC 3986 section 2.3).
std::string encode_component(std::string_view text);

class blocking_client {
 public:
  static Result<blocking_client> create(ClientOptions options = {});

  Result<Response> send(const Request& request) const;
  Result<Response> get(const std::string& url, std::vector<Header> headers = {}) const;
  Result<Response> post_form(const std::string& url,
                             const std::vector<std::pair<std::string, std::string>>& fields) const;

 private:
  explicit blocking_client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

class client {
 public:
  using Callback = std::function<void(Result<Response>)>;

  static Result<std::unique_ptr<client>> create(ClientOptions options = {});
  // Aborts requests still running (their callbacks get an error) and joins the worker.
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Queued in order; the callback runs on the client's worker thread.
  void send(Request request, Callback done);
  // The same, answering through a one-shot channel.
  Receiver<Result<Response>> send(Request request);
  // Aborts the request in flight and every queued one.
  void cancel_all();

 private:
  struct Impl;
  explicit client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::net::http
