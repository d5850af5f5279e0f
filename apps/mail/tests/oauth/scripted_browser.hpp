// A stand-in for the user's browser in sign-in tests: it takes the authorization URL the sign-in
// opens and sends requests to its loopback redirect URI, as a browser coming back from the
// provider does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/uri.hpp"
#include "oauth/oauth_flow.hpp"

namespace vemo::mail::testing {

// A connection to the loopback listener, for requests a browser script can't make.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string answer() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

// One HTTP request to the loopback listener; the whole answer.
inline std::string http_get(int port, const std::string& target) {
  RawConnection connection(port);
  if (connection.fd < 0) return "connect failed";
  connection.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return connection.answer();
}

inline std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : ui::uri::parse_form_query(url.substr(url.find('?') + 1))) out[k] = v;
  return out;
}

inline int port_of(const std::string& redirect_uri) {
  auto colon = redirect_uri.rfind(':');
  return std::stoi(redirect_uri.substr(colon + 1));
}

// A browser that, once the sign-in opens the URL, sends the given requests to the redirect URI;
// "{state}" in a target is replaced by the session's state.
struct ScriptedBrowser {
  std::vector<std::string> targets;
  std::string opened_url;
  std::vector<std::string> pages;
  std::thread thread;

  BrowserOpener opener() {
    return [this](const std::string& url) -> Result<void> {
      opened_url = url;
      auto query = query_of(url);
      int port = port_of(query["redirect_uri"]);
      std::string state = query["state"];
      thread = std::thread([this, port, state] {
        for (std::string target : targets) {
          if (auto at = target.find("{state}"); at != std::string::npos) target.replace(at, 7, state);
          pages.push_back(http_get(port, target));
        }
      });
      return {};
    };
  }
  ~ScriptedBrowser() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace vemo::mail::testing
