// The real window of the live program against real servers (Dovecot for the account, aiosmtpd
// for submission): a composer opened from a mailto link and one opened for a forward each show
// their own body, and what the SMTP server receives is what the window showed; F5 syncs.
#include <gtest/gtest.h>

#include "../send/parsed_message.hpp"
#include "live_app_fixture.hpp"
#include "test_servers.hpp"
#include "ui/testing/real_window.hpp"

namespace vemo::mail {
namespace {

using ui::testing::RealWindow;
using ui::testing::Screenshot;
using ui::testing::WindowProgram;
using ui::testing::WindowState;

// The first text/plain part of a delivered message, decoded, with CRLF as LF.
std::string plain_text(GMimeObject* part) {
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i)
      if (std::string text = plain_text(g_mime_multipart_get_part(multipart, i)); !text.empty()) return text;
    return {};
  }
  if (testing::type_of(part) != "text/plain") return {};
  std::string out;
  for (char c : testing::decoded(part))
    if (c != '\r') out += c;
  return out;
}

// The pixels of `area` (window coordinates) of a screenshot.
std::vector<std::uint32_t> crop(const Screenshot& shot, const nlohmann::json& bounds) {
  std::vector<std::uint32_t> out;
  const int left = static_cast<int>(bounds[0].get<double>()), top = static_cast<int>(bounds[1].get<double>());
  const int right = std::min(shot.width, static_cast<int>(bounds[2].get<double>()));
  const int bottom = std::min(shot.height, static_cast<int>(bounds[3].get<double>()));
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) out.push_back(shot.at(x, y));
  return out;
}

class LiveMailWindow : public LiveDovecotFlow {
 protected:
  void TearDown() override {
    window_.reset();
    LiveDovecotFlow::TearDown();
  }

  // The account with a working SMTP server, then the program with `args` in a window of its own.
  void start_window(std::vector<std::string> args) {
    smtp_ = std::make_unique<nettest::SmtpServer>(
        nettest::SmtpServerOptions{.user = server_->user(), .password = server_->password()});
    const fs::path cas = fs::path(root_) / "cas.pem";
    nettest::write_file(cas, nettest::read_file(server_->ca_file()) + nettest::read_file(smtp_->ca_file()));
    set("SSL_CERT_FILE", cas.string());
    store_account(server_->password(), smtp_->port());
    WindowProgram program;
    program.program = VEMO_MAIL_BINARY;
    program.args = std::move(args);
    auto started = RealWindow::start(program);
    ASSERT_TRUE(started) << started.error().message;
    window_ = std::move(*started);
  }

  WindowState expect(const std::string& what, const std::function<bool(const WindowState&)>& done) {
    auto s = window_->wait_for(done, std::chrono::seconds(90));
    EXPECT_TRUE(s) << what << ": " << (s ? std::string() : s.error().message);
    return s ? *s : WindowState{};
  }

  void click_control(const std::string& control, int button = 1) {
    const WindowState s = expect(control + " is shown", [&](const WindowState& st) { return st.has_control(control); });
    const nlohmann::json* node = s.control(control);
    ASSERT_NE(node, nullptr);
    const auto [x, y] = WindowState::centre(*node);
    window_->click(x, y, button);
  }

  void click_label(const std::string& label) {
    const WindowState s = expect(label + " is shown", [&](const WindowState& st) { return st.has_label(label); });
    const nlohmann::json* node = s.label(label);
    ASSERT_NE(node, nullptr);
    const auto [x, y] = WindowState::centre(*node);
    window_->click(x, y);
  }

  // Sends the open composer from the keyboard and returns what the server received.
  std::string send_and_receive(std::size_t delivery) {
    window_->key("Ctrl+Enter");
    // The previous send's "Delivered (…)" may still be shown: the server's count says when this one arrived.
    expect("the message is delivered", [&](const WindowState& st) {
      return st.status.starts_with("Delivered (") && smtp_->deliveries().size() > delivery;
    });
    const auto deliveries = smtp_->deliveries();
    if (deliveries.size() <= delivery) return {};
    return deliveries[delivery].bytes;
  }

  std::unique_ptr<nettest::SmtpServer> smtp_;
  std::unique_ptr<RealWindow> window_;
};

TEST_F(LiveMailWindow, MailtoAndForwardComposersShowWhatTheySend) {
  start_window({"mailto:bob@example.net?subject=Lunch&body=See%20you%20at%20noon"});
  WindowState s = expect("the link opens a composer", [](const WindowState& st) {
    return st.value("mail.compose:subject") == "Lunch";
  });
  const std::string link_body = s.value("mail.compose:body");
  EXPECT_EQ(link_body, "See you at noon");
  auto link_shot = window_->screenshot();
  ASSERT_TRUE(link_shot);
  const std::vector<std::uint32_t> link_pixels = crop(*link_shot, s.control("mail.compose:body")->at("bounds"));

  std::string bytes = send_and_receive(0);
  {
    const testing::ParsedMessage parsed(bytes);
    ASSERT_NE(parsed.message, nullptr);
    EXPECT_EQ(plain_text(g_mime_message_get_mime_part(parsed.message)), link_body);
  }

  // A forward: the context menu of a message, then "Forward".
  const std::string id = id_text("<live-keep@flow.test>");
  click_control("mail.message:" + id);
  expect("the message is shown", [&](const WindowState& st) { return st.has_control("mail.reader:" + id + ":star"); });
  click_control("mail.message:" + id, 3);
  click_label("Forward");
  s = expect("the forward opens", [](const WindowState& st) {
    return st.value("mail.compose:subject").starts_with("Fwd: ");
  });
  const std::string forward_body = s.value("mail.compose:body");
  EXPECT_NE(forward_body, link_body);
  auto forward_shot = window_->screenshot();
  ASSERT_TRUE(forward_shot);
  EXPECT_NE(crop(*forward_shot, s.control("mail.compose:body")->at("bounds")), link_pixels)
      << "the forward shows the previous composer's body";
  click_control("mail.compose:to");
  window_->type("carol@example.net");
  expect("the address is typed", [](const WindowState& st) { return st.value("mail.compose:to") == "carol@example.net"; });
  bytes = send_and_receive(1);
  const testing::ParsedMessage parsed(bytes);
  ASSERT_NE(parsed.message, nullptr);
  EXPECT_EQ(plain_text(g_mime_message_get_mime_part(parsed.message)), forward_body);

  // F5 syncs the folder.
  window_->key("F5");
  expect("F5 syncs", [](const WindowState& st) { return st.status == "Syncing\u2026" || st.has_label("Syncing mail"); });
}

}  // namespace
}  // namespace vemo::mail
