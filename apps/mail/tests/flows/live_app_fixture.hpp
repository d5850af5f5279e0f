// The fixture of the live-application flows: the account is stored the way the desktop stores it
// (account store under a temporary configuration root, password in a file vault) for a real
// Dovecot account, the live start builds MailApp with the real engine, and the window runs frame
// by frame on the real clock, driven by control identifiers, keys and typed text.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "accounts/sync_reporter.hpp"
#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "dovecot_server.hpp"
#include "qdoc/document.hpp"
#include "scripted_imap_server.hpp"
#include "ui/frame_driver.hpp"
#include "ui/memory_host.hpp"

namespace vemo::mail {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::DovecotServer;
using testing::make_test_message;

inline constexpr const char* kAccountId = "account-live-flow";

using TestHost = ui::MemoryHost;

inline bool has_control(const ui::AccessNode& node, const std::string& id) { return node.find_control(id) != nullptr; }

inline bool has_label(const ui::AccessNode& node, const std::string& label) {
  if (node.label == label) return true;
  for (const auto& child : node.children)
    if (has_label(child, label)) return true;
  return false;
}

inline std::string id_text(const std::string& message_id) { return message_id_text(message_id_from_header(message_id)); }

class LiveDovecotFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = DovecotServer::start();
    server_->add_message("INBOX", make_test_message("<live-star@flow.test>", "Please star me"));
    server_->add_message("INBOX", make_test_message("<live-archive@flow.test>", "Please archive me"));
    server_->add_message("INBOX", make_test_message("<live-keep@flow.test>", "Leave me be"), "S");

    root_ = imap::testing::make_temp_dir("vemo-mail-live-flow");
    // Every per-user place of the desktop points into the temporary root; the vault is a file vault
    // there (the opt-in for desktops without a Secret Service); the test CA is trusted.
    set("XDG_CONFIG_HOME", root_ + "/config");
    set("XDG_STATE_HOME", root_ + "/state");
    set("XDG_DATA_HOME", root_ + "/data");
    set("XDG_CACHE_HOME", root_ + "/cache");
    set("VEMO_SECRET_VAULT_DIR", root_ + "/vault");
    set("SSL_CERT_FILE", server_->ca_file());
    // Avatar pictures are fetched over HTTP in a live run; a proxy on a closed local port makes
    // those requests fail at once instead of leaving 127.0.0.1.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(DovecotServer::closed_port());
    set("http_proxy", nowhere);
    set("https_proxy", nowhere);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
  }

  void TearDown() override {
    driver_.reset();  // drops the engine handle: the worker finishes and ends
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "VEMO_SECRET_VAULT_DIR", "SSL_CERT_FILE", "http_proxy", "https_proxy"})
      ::unsetenv(name);
  }

  // The account as the desktop keeps it: its configuration in the account store (active), its
  // password in the vault under the account's identifier.
  // `smtp_port`: where the account submits mail; 0: a closed port.
  void store_account(const std::string& password, int smtp_port = 0) {
    StoredAccount account;
    account.config.display_name = "Alice";
    account.config.email = "alice@example.com";
    account.config.username = server_->user();
    account.config.imap_host = "localhost";
    account.config.imap_port = server_->port();
    account.config.imap_tls = true;
    account.config.smtp_host = "localhost";
    account.config.smtp_port =
        smtp_port != 0 ? static_cast<std::uint16_t>(smtp_port) : DovecotServer::closed_port();
    account.config.smtp_tls = false;  // the test SMTP server takes STARTTLS
    accounts::AccountStore store;
    accounts::AccountEntry entry;
    entry.id = accounts::AccountId(kAccountId);
    entry.type = accounts::AccountTypeId::from(kMailAccountType);
    entry.label = account_label(account.config);
    entry.config_json = encode_stored_account(account);
    store.upsert(entry);
    store.set_active(entry.type, entry.id);
    ASSERT_TRUE(store.save());

    auto vault = accounts::SecretVault::open();
    ASSERT_TRUE(vault) << vault.error().message;
    ASSERT_TRUE(vault->is_file_vault());
    ASSERT_TRUE(vault->put(kAccountId, password));
    ASSERT_TRUE(vault->try_save());
  }

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  void start_app() {
    // As the launcher does: configure (window title, the mail actions in the shared registry), then
    // the live start from the default places, which the environment points at the temporary root.
    ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App app(descriptor.app_id);
    descriptor.configure_app(app);
    std::unique_ptr<MailApp> root = build_live_app();
    ASSERT_NE(root, nullptr);
    app_ = root.get();
    driver_ = std::make_unique<ui::detail::FrameDriver>(std::move(root), host_, &document_,
                                                        &actions::ActionRegistry::shared());
    driver_->resize({1280, 800}, 1.0);
    start_ = Clock::now();
  }

  double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void frame() { driver_->frame(now()); }

  // Runs frames on the real clock until `done` holds; false when the deadline passed first.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return false;
  }

  // The control's action without running a frame (what it did before any engine answer).
  bool press(const std::string& control) {
    return driver_->semantic_action(control, ui::SemanticAction::activate(), now());
  }

  bool activate(const std::string& control) {
    bool handled = driver_->semantic_action(control, ui::SemanticAction::activate(), now());
    frame();
    return handled;
  }

  ui::AccessNode tree() { return driver_->root().accessibility(); }

  void send(const ui::Event& event) {
    driver_->dispatch(event, now());
    frame();
  }
  // A key with its character (Key::Character) and modifiers, as the window delivers it: the
  // character is typed only when a text field had text input on as the key went down (a Control
  // chord always carries it).
  void key(ui::Key key, ui::Modifiers mods = {}, std::string character = {}) {
    const bool typing = driver_->text_input_active();
    send(ui::Event::key_press(key, mods, false, character));
    if (key == ui::Key::Character && (mods.command_or_control() || typing)) send(ui::Event::text_input(character, mods));
    send(ui::Event::key_release(key, mods, character));
  }
  // Text committed at once, as an input method or a paste of typed text delivers it.
  void type(const std::string& text) { send(ui::Event::text_input(text)); }

  bool server_has(const std::string& mailbox, const std::string& message_id, const std::string& flags) const {
    for (const auto& m : server_->messages(mailbox)) {
      if (m.message_id != message_id) continue;
      for (char f : flags)
        if (m.flags.find(f) == std::string::npos) return false;
      return true;
    }
    return false;
  }

  std::unique_ptr<DovecotServer> server_;
  std::string root_;
  TestHost host_;
  qdoc::Document document_ = qdoc::Document::in_memory();
  std::unique_ptr<ui::detail::FrameDriver> driver_;
  MailApp* app_ = nullptr;
  Clock::time_point start_;
};

}  // namespace vemo::mail
