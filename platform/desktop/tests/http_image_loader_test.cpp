// The libcurl image loader against a loopback HTTP server, alone and inside an ImageStore.
#include "desktop/http_image_loader.hpp"

#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vemo::ui {
namespace {

// A 5×4 RGBA pixbuf filled with one colour and encoded as PNG; the FeedsTheImageStore test checks
// that size and colour after decoding.
std::string tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 5, 4);
  gdk_pixbuf_fill(pixbuf, 0x336699FFu);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// Serves a few fixed answers on 127.0.0.1, one connection at a time.
class LoopbackHttp {
 public:
  LoopbackHttp() : png_(tiny_png()) {
    // The address's zero port lets the kernel choose a free one, which getsockname then reads back
    // into port_.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The serving thread starts last, once the listener and port_ are ready.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // The serve loop polls with a 50 ms timeout, so it sees stop_ within that time; the listener
    // is closed only after the join.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& png() const { return png_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // Reads until the end of the headers or until the client stops; the body is never read,
      // since only the path matters.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Every accepted connection counts, even one that sent nothing, which lets the tests prove
      // no connection was made at all.
      ++requests_;
      auto start = request.find(' ') + 1;
      // The path is the text between the request line's first and second spaces.
      auto path = request.substr(start, request.find(' ', start) - start);
      std::string answer;
      if (path == "/avatar/ok") {
        answer = reply("200 OK", "Content-Type: image/png\r\n", png_);
      } else if (path == "/moved") {
        answer = reply("302 Found", "Location: " + url("/avatar/ok") + "\r\n", "");
      } else if (path == "/loop") {
        // "/loop" redirects to itself forever, so only the loader's redirect limit ends it.
        answer = reply("302 Found", "Location: " + url("/loop") + "\r\n", "");
      } else if (path == "/big") {
        answer = reply("200 OK", "", std::string(64 * 1024, 'x'));
      } else {
        answer = reply("404 Not Found", "", "not found");
      }
      std::size_t sent = 0;
      while (sent < answer.size()) {
        // Sends until the whole answer is out; MSG_NOSIGNAL keeps a client that has already hung
        // up from raising SIGPIPE.
        auto n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(client);
    }
  }
  static std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
    // Content-Length and "Connection: close" let the client know where the body ends on this
    // one-shot connection.
    return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  std::string png_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads the count while the serving thread increments it.
  std::atomic<int> requests_{0};
};

TEST(HttpImageLoader, AnswersOnlyTheBodyOfASuccessfulResponse) {
  LoopbackHttp server;
  HttpImageOptions options;
  // The 64 KB "/big" body is over this 16 KB limit, while the tiny PNG is well under it.
  options.max_bytes = 16 * 1024;
  auto load = http_image_loader(options);

  auto ok = load(server.url("/avatar/ok"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), server.png());
  auto moved = load(server.url("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->size(), server.png().size());

  EXPECT_FALSE(load(server.url("/avatar/missing")));  // 404: the address has no picture
  EXPECT_FALSE(load(server.url("/loop")));            // redirects stop after the limit
  EXPECT_FALSE(load(server.url("/big")));             // longer than max_bytes
  int before = server.requests();
  // Other schemes are refused without a connection, which the unchanged request count confirms.
  EXPECT_FALSE(load("file:///etc/passwd"));  // only web addresses are fetched
  EXPECT_FALSE(load("ftp://127.0.0.1/x"));
  EXPECT_EQ(server.requests(), before);
}

TEST(HttpImageLoader, FeedsTheImageStore) {
  LoopbackHttp server;
  auto store = ImageStore::create(http_image_loader());
  // The first get starts a load and returns nothing yet; a failed load stays nothing on later
  // calls.
  EXPECT_EQ(store.get(server.url("/avatar/ok")), nullptr);
  EXPECT_EQ(store.get(server.url("/avatar/missing")), nullptr);
  // Polls every 5 ms for at most 6000 rounds, about 30 s, until no load is pending.
  for (int i = 0; i < 6000 && store.pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto image = store.get(server.url("/avatar/ok"));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 5);
  EXPECT_EQ(image->height, 4);
  // The fill was 0x336699FF in gdk-pixbuf's RGBA order; the store's pixel gives the same colour
  // with alpha as the top byte.
  EXPECT_EQ(image->pixel(2, 2), 0xFF336699u);
  EXPECT_EQ(store.get(server.url("/avatar/missing")), nullptr);
}

}  // namespace
}  // namespace vemo::ui
