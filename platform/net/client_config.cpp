// The shared TLS client configuration: OpenSSL for asio connections, the same trust for libcurl.
#include "net/client_config.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.hpp"

namespace vemo::net {

namespace {

// Takes only the oldest queued OpenSSL error and then clears the rest, so the text describes the
// first failure and later calls start from an empty error queue. An empty queue gives a fixed text
// instead.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Copies into a std::string because inet_pton needs a NUL-terminated string, which a string_view
// need not be; the buffer is sized for IPv6, the larger address form. Example: "::1" fails as IPv4
// and parses as IPv6, so it counts as a literal; "imap.example.com" fails both.
bool is_ip_literal(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

// The trust store is built once (system roots plus the extra CA certificates) and shared by every
// TLS context made from this configuration: parsing the system bundle for each connection is slow.
struct ClientConfig::Impl {
  // Owned by this Impl and released in its destructor; every context given the store holds its own
  // extra reference.
  X509_STORE* store = nullptr;
  ~Impl() {
    if (store) X509_STORE_free(store);
  }
  // The up-ref comes first because SSL_CTX_set_cert_store takes over one reference and later
  // releases it with the context; without it, freeing one context would free the store every other
  // context still uses.
  void use_store(SSL_CTX* ctx) const {
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(ctx, store);  // takes the reference
  }
};

// Private, so only create builds a ClientConfig, and impl_ then always holds a store that loaded.
ClientConfig::ClientConfig(std::unique_ptr<Impl> impl, std::string extra_ca_file)
    : impl_(std::move(impl)), extra_ca_file_(std::move(extra_ca_file)) {}

ClientConfig::~ClientConfig() = default;

// Order: a new empty store, then the system roots from OpenSSL's default paths, then the extra PEM
// file if one is named. Any failing step ends creation with an error; nothing half-built is
// returned.
Result<std::shared_ptr<const ClientConfig>> ClientConfig::create(const ClientConfigOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->store = X509_STORE_new();
  if (!impl->store) return fail("TLS client setup failed: " + openssl_error_text());
  if (X509_STORE_set_default_paths(impl->store) != 1)
    return fail("cannot load the system's trusted certificates: " + openssl_error_text());
  if (!options.extra_ca_file.empty()) {
    std::FILE* file = std::fopen(options.extra_ca_file.c_str(), "r");
    if (!file) return fail("cannot read the CA file " + options.extra_ca_file);
    int added = 0;
    // PEM_read_X509 returns null at the end of the file or at text that is not a certificate, so
    // the loop stops at the first such block. The store keeps its own reference to each added
    // certificate, which is why each parsed copy is freed here.
    while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(impl->store, cert) == 1) ++added;
      X509_free(cert);
    }
    std::fclose(file);
    ERR_clear_error();  // the end of the file reads as a PEM error
    // A named file with no usable certificate, such as one holding only text, fails instead of
    // quietly leaving the system roots alone.
    if (added == 0) return fail("no certificate in the CA file " + options.extra_ca_file);
  }
  // Handed out as shared_ptr to const so every connection and HTTP client can hold the same
  // configuration; none of its methods change it.
  return std::shared_ptr<const ClientConfig>(new ClientConfig(std::move(impl), options.extra_ca_file));
}

// Meant to run once per context before connections are made from it; the store and verify mode
// then apply to every SSL made from ctx. No verify callback is set, so OpenSSL's own chain result
// decides.
Result<void> ClientConfig::apply(ssl_ctx_st* ctx) const {
  if (!ctx) return fail(std::string("no TLS context"));
  impl_->use_store(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
    return fail("cannot require TLS 1.2: " + openssl_error_text());
  return {};
}

// check_server_name sees the raw host first; then one trailing dot is dropped, so
// "mail.example.com." is checked as "mail.example.com". IP literals get an address check and no
// SNI, since SNI carries only DNS names; names get both SNI and the host-name check.
Result<void> ClientConfig::prepare_connection(ssl_st* ssl, std::string_view host) const {
  if (!ssl) return fail(std::string("no TLS connection"));
  if (auto ok = check_server_name(host); !ok) return ok;
  std::string name(host);
  if (!name.empty() && name.back() == '.') name.pop_back();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) return fail("invalid IP address " + name);
    return {};
  }
  // Rejects partial-label wildcards such as "w*.example.com"; a whole-label "*.example.com" can
  // still match.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1)
    return fail("cannot use " + name + " as a TLS server name");
  return {};
}

namespace {

// libcurl calls this with each SSL_CTX it creates. user is the Impl pointer set through
// CURLOPT_SSL_CTX_DATA, so the ClientConfig has to outlive the handle's transfers. Always answers
// CURLE_OK.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
  static_cast<const ClientConfig::Impl*>(user)->use_store(static_cast<SSL_CTX*>(ssl_ctx));
  SSL_CTX_set_min_proto_version(static_cast<SSL_CTX*>(ssl_ctx), TLS1_2_VERSION);
  return CURLE_OK;
}

}  // namespace

// VERIFYHOST 2 requires the certificate to match the host name; the proxy options apply the same
// checks to an HTTPS proxy.
Result<void> ClientConfig::apply_to_curl(void* curl_easy) const {
  CURL* curl = static_cast<CURL*>(curl_easy);
  if (!curl) return fail(std::string("no HTTP handle"));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // libcurl loads no bundle of its own; the context gets this configuration's store.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  // Clearing the path as well as the bundle leaves the store from use_shared_store as the only
  // trust source.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // A cache timeout of 0 turns off libcurl's CA store cache, so each context gets the store from
  // the callback.
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, static_cast<void*>(impl_.get()));
  // Only this result is checked. A libcurl TLS backend without SSL context callbacks refuses this
  // option, and then the shared trust could not be installed.
  if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) != CURLE_OK)
    return fail(std::string("the TLS library of libcurl cannot take this trust configuration"));
  return {};
}

// IP literals pass as they are. Other names may have one trailing dot, at most 253 characters, and
// labels of 1 to 63 letters, digits, '-' or '_'. Example: in "a..b" the second dot arrives with
// label 0 and fails, and "evil.com\r\nRCPT" fails at '\r'.
Result<void> check_server_name(std::string_view host) {
  if (host.empty()) return fail(std::string("empty host name"));
  if (is_ip_literal(host)) return {};
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return fail(std::string("host name is too long"));
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return fail(std::string("empty label in host name"));
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail(std::string("host name contains characters that are not allowed"));
    if (++label > 63) return fail(std::string("a label of the host name is longer than 63 characters"));
  }
  // Catches a final empty label, e.g. "a.b.." whose last dot reset label, or "." alone, which is
  // empty once its dot is removed.
  if (label == 0) return fail(std::string("empty label in host name"));
  return {};
}

// The mutex serialises first use, so concurrent callers share one build. A failed build leaves
// shared empty, so the next call tries again.
Result<std::shared_ptr<const ClientConfig>> client_config() {
  static std::mutex mutex;
  static std::shared_ptr<const ClientConfig> shared;
  std::lock_guard lock(mutex);
  if (shared) return shared;
  ClientConfigOptions options;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) options.extra_ca_file = file;
  auto made = ClientConfig::create(options);
  // An SSL_CERT_FILE that cannot be used is logged and dropped, and the system roots alone are
  // tried, so one bad variable does not stop every connection.
  if (!made && !options.extra_ca_file.empty()) {
    log::warn("net: ignoring unreadable SSL_CERT_FILE", {{"error", made.error().message}});
    made = ClientConfig::create({});
  }
  if (!made) return made;
  shared = *made;
  return shared;
}

}  // namespace vemo::net
