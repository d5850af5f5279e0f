// The TLS client configuration shared by every IMAP, SMTP, verification and HTTP connection.
//
// Trust: the system roots (OpenSSL's default paths, which also honour SSL_CERT_FILE/SSL_CERT_DIR)
// plus an optional extra CA file, for tests and self-hosted servers with their own CA. The chain and
// the host name are always verified; TLS 1.2 is the minimum. There is deliberately no switch that
// turns verification off.
//
// asio users: configure a context once with apply(ctx.native_handle()) and call prepare_connection
// on every SSL* before the handshake (server name indication and host-name check).
// libcurl users: apply_to_curl(easy) sets the same trust, verification and protocol floor.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

struct ssl_ctx_st;  // OpenSSL SSL_CTX
struct ssl_st;      // OpenSSL SSL

namespace vemo::net {

struct ClientConfigOptions {
  // PEM file with one or more extra trusted CA certificates; empty for the system roots only.
  std::string extra_ca_file;
};

class ClientConfig {
 public:
  // Fails when the system roots cannot be loaded or the extra CA file is unreadable or holds no
  // certificate.
  static Result<std::shared_ptr<const ClientConfig>> create(const ClientConfigOptions& options = {});
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  // Sets trust roots, peer verification and the protocol floor on a client SSL_CTX.
  Result<void> apply(ssl_ctx_st* ctx) const;

  // Per connection: SNI (for names, not for IP literals) and the host-name (or IP) check.
  // Fails with "invalid host name" style reasons when `host` cannot be a TLS server name.
  Result<void> prepare_connection(ssl_st* ssl, std::string_view host) const;

  // Applies trust, verification and TLS 1.2 minimum to a CURL* easy handle.
  Result<void> apply_to_curl(void* curl_easy) const;

  const std::string& extra_ca_file() const { return extra_ca_file_; }

  struct Impl;  // opaque; public only so the libcurl callback can reach it

 private:
  explicit ClientConfig(std::unique_ptr<Impl> impl, std::string extra_ca_file);
  std::unique_ptr<Impl> impl_;
  std::string extra_ca_file_;
};

// Checks that `host` can be used as a TLS server name (a DNS name or an IP literal); the error is
// the reason, for texts such as "invalid IMAP host name: " + reason.
Result<void> check_server_name(std::string_view host);

// The process-wide configuration (system roots; an extra CA file named by SSL_CERT_FILE is
// honoured the same way OpenSSL honours it). Built once, on first use.
Result<std::shared_ptr<const ClientConfig>> client_config();

}  // namespace vemo::net
