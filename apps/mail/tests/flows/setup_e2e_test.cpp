// Account setup in the live application against real servers: from an empty configuration root the
// window is driven through the setup form (keys and text as the user gives them) against a real
// Dovecot and a real SMTP submission server, and the account store, the vault and every other file
// on disk are checked afterwards. Provider discovery asks a loopback HTTPS autoconfiguration server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "accounts/account_store.hpp"
#include "accounts/secret_vault.hpp"
#include "actions/action_registry.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_records.hpp"
#include "doc/stored_config.hpp"
#include "dovecot_server.hpp"
#include "oauth/credentials.hpp"
#include "scripted_browser.hpp"
#include "panes/mail_pane.hpp"
#include "qdoc/document.hpp"
#include "test_servers.hpp"
#include "ui/frame_driver.hpp"
#include "ui/memory_host.hpp"

namespace vemo::mail {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::DovecotServer;

constexpr const char* kPassword = "s3cret pass";
const std::string kAuthFailed = "IMAP login failed: authentication failed \u2014 check the username and password";

using TestHost = ui::MemoryHost;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SetupFlow : public ::testing::Test {
 protected:
  static inline std::unique_ptr<DovecotServer> dovecot;
  static inline std::unique_ptr<nettest::SmtpServer> smtp;
  static inline std::unique_ptr<nettest::HttpServer> http;
  static inline std::unique_ptr<nettest::TempDir> cas;

  static void SetUpTestSuite() {
    dovecot = DovecotServer::start("alice", kPassword);
    smtp = std::make_unique<nettest::SmtpServer>(nettest::SmtpServerOptions{.password = kPassword});
    http = std::make_unique<nettest::HttpServer>();
    cas = std::make_unique<nettest::TempDir>();
    // One file with every test CA: the process-wide TLS configuration reads it once.
    nettest::write_file(*cas / "cas.pem", nettest::read_file(dovecot->ca_file()) + nettest::read_file(smtp->ca_file()) +
                                              nettest::read_file(http->ca_file()));
    ::setenv("SSL_CERT_FILE", (*cas / "cas.pem").c_str(), 1);
    dovecot->add_message("INBOX", testing::make_test_message("<welcome@setup.test>", "Welcome aboard"));
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    dovecot.reset();
    smtp.reset();
    http.reset();
    cas.reset();
  }

  void SetUp() override {
    root_ = std::make_unique<nettest::TempDir>();
    set("XDG_CONFIG_HOME", root_->path() / "config");
    set("XDG_STATE_HOME", root_->path() / "state");
    set("XDG_DATA_HOME", root_->path() / "data");
    set("XDG_CACHE_HOME", root_->path() / "cache");
    set("VEMO_SECRET_VAULT_DIR", root_->path() / "vault");
    // Avatar pictures would be fetched from the network: a proxy on a closed port fails them at once.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(DovecotServer::closed_port());
    ::setenv("http_proxy", nowhere.c_str(), 1);
    ::setenv("https_proxy", nowhere.c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    http->set_routes("{}");
  }

  void TearDown() override {
    driver_.reset();
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "VEMO_SECRET_VAULT_DIR", "http_proxy", "https_proxy", "no_proxy",
                             "VEMO_MAIL_GOOGLE_CLIENT_ID"})
      ::unsetenv(name);
    root_.reset();
  }

  static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

  void start_app(const LiveStartOptions& options = {}) {
    ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App app(descriptor.app_id);
    descriptor.configure_app(app);
    std::unique_ptr<MailApp> root = build_live_app(options);
    ASSERT_NE(root, nullptr);
    app_ = root.get();
    // Discovery asks the loopback server for every step (autoconfig, ISP database, DNS).
    DiscoveryServices services;
    services.domain_autoconfig = services.domain_well_known = services.isp_database = http->base_url();
    services.google_doh = services.cloudflare_doh = http->base_url();
    app_->setup.discovery = services;
    driver_ = std::make_unique<ui::detail::FrameDriver>(std::move(root), host_, &document_,
                                                        &actions::ActionRegistry::shared());
    driver_->resize({1280, 800}, 1.0);
    start_ = Clock::now();
    frame();
  }

  double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void frame() { driver_->frame(now()); }

  bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(40)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool act(const std::string& control, ui::SemanticAction action = ui::SemanticAction::activate()) {
    const bool handled = driver_->semantic_action(control, action, now());
    frame();
    return handled;
  }

  void key(ui::Key k, ui::Modifiers mods = {}, std::string character = {}) {
    driver_->dispatch(ui::Event::key_press(k, mods, false, character), now());
    driver_->dispatch(ui::Event::key_release(k, mods, character), now());
    frame();
  }

  // Focuses a field and types over whatever it holds, as a user selecting all and typing does.
  void type_into(std::size_t field, const std::string& text) {
    ASSERT_TRUE(act("mail.setup:field:" + std::to_string(field), {ui::SemanticActionKind::Focus, {}}));
    key(ui::Key::Character, {.control = true}, "a");
    driver_->dispatch(ui::Event::text_input(text), now());
    frame();
    ASSERT_EQ(app_->setup.text(field), text);
  }

  // The whole form for the Dovecot and SMTP servers, the email field left with Tab (discovery
  // runs against the loopback server and finds nothing, so the built-in guess fills the hosts,
  // which the user then types over).
  void fill_form(const std::string& name, const std::string& email, const std::string& password) {
    type_into(kFieldDisplayName, name);
    type_into(kFieldEmail, email);
    key(ui::Key::Tab);
    ASSERT_TRUE(run_until([&] { return !app_->setup.discovering(); }));
    type_into(kFieldUsername, "alice");
    type_into(kFieldPassword, password);
    type_into(kFieldImapHost, "127.0.0.1");
    type_into(kFieldImapPort, std::to_string(dovecot->port()));
    type_into(kFieldSmtpHost, "127.0.0.1");
    // The test SMTP server takes STARTTLS: the TLS switch off (which writes 587), then its port.
    if (app_->setup.smtp_tls()) ASSERT_TRUE(act("mail.setup:smtp-tls"));
    type_into(kFieldSmtpPort, std::to_string(smtp->port()));
  }

  std::vector<accounts::AccountEntry> stored_accounts() const {
    auto store = accounts::AccountStore::load_in(root_->path() / "config" / "vemo");
    if (!store) return {};
    return store->list(accounts::AccountTypeId::from(kMailAccountType));
  }

  std::optional<std::string> vault_secret(const std::string& key) const {
    auto vault = accounts::SecretVault::open();
    if (!vault) return std::nullopt;
    auto secret = vault->get(key);
    if (!secret || !*secret) return std::nullopt;
    return **secret;
  }

  // Every file under the temporary root that holds `needle`.
  std::vector<std::string> files_containing(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root_->path())) {
      if (!entry.is_regular_file()) continue;
      if (read_all(entry.path()).find(needle) != std::string::npos)
        found.push_back(fs::relative(entry.path(), root_->path()).string());
    }
    return found;
  }

  bool inbox_shows(const std::string& message_id) {
    const std::string id = message_id_text(message_id_from_header(message_id));
    return driver_->root().accessibility().find_control("mail.message:" + id) != nullptr;
  }

  void open_settings_from_sidebar(std::size_t account) {
    frame();
    const auto* sidebar = dynamic_cast<const MailPane*>(app_->shell.sidebar());
    ASSERT_NE(sidebar, nullptr);
    for (const HitTarget& t : sidebar->hit_targets()) {
      if (t.kind != TargetKind::AccountSettings || t.account() != account) continue;
      const ui::Point at = t.rect.center();
      driver_->dispatch(ui::Event::pointer_press(at), now());
      driver_->dispatch(ui::Event::pointer_release(at), now());
      frame();
      return;
    }
    FAIL() << "no account-settings entry for account " << account;
  }

  std::unique_ptr<nettest::TempDir> root_;
  TestHost host_;
  qdoc::Document document_ = qdoc::Document::in_memory();
  std::unique_ptr<ui::detail::FrameDriver> driver_;
  MailApp* app_ = nullptr;
  Clock::time_point start_;
};

TEST_F(SetupFlow, ANewUserAddsEditsAndRemovesAnAccount) {
  start_app();
  ASSERT_TRUE(app_->welcome_shown());
  ASSERT_TRUE(act("mail.add-account"));
  ASSERT_TRUE(app_->setup.is_open());
  EXPECT_EQ(driver_->root().accessibility().label, "Mail account setup");

  fill_form("Alice", "alice@example.com", kPassword);
  ASSERT_TRUE(act("mail.setup:save"));
  EXPECT_TRUE(app_->setup.verifying());
  ASSERT_TRUE(run_until([&] { return !app_->setup.is_open(); }))
      << "error line: " << app_->setup.error().value_or("(none)");

  // The store holds the account (active), the vault its password, and no other file has it.
  auto stored = stored_accounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id.text(), "alice@example.com");
  auto config = decode_stored_account(stored[0].config_json);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->config.imap_port, dovecot->port());
  EXPECT_EQ(config->config.username, "alice");
  EXPECT_EQ(vault_secret("alice@example.com"), std::optional<std::string>(kPassword));
  const std::vector<std::string> holders = files_containing(kPassword);
  ASSERT_EQ(holders.size(), 1u) << holders.front() << (holders.size() > 1 ? ", " + holders[1] : "");
  EXPECT_EQ(fs::path(holders[0]).begin()->string(), "vault");

  // Connect and the Inbox fetch follow at once.
  ASSERT_TRUE(run_until([&] { return inbox_shows("<welcome@setup.test>"); }))
      << "status: " << app_->status_text().value_or("(none)");
  EXPECT_FALSE(app_->welcome_shown());

  // The sidebar's account settings edit it: a new display name is verified and stored.
  open_settings_from_sidebar(0);
  ASSERT_TRUE(app_->setup.is_open());
  EXPECT_EQ(app_->setup.mode(), SetupMode::Edit);
  EXPECT_EQ(app_->setup.text(kFieldEmail), "alice@example.com");
  type_into(kFieldDisplayName, "Alice Liddell");
  key(ui::Key::Enter, {});  // Enter on a field that is not the last moves on
  EXPECT_TRUE(app_->setup.is_open());
  EXPECT_EQ(app_->setup.focused(), std::optional<std::size_t>(kFieldEmail));
  // Leaving the email field looked the provider up; what the user had stays as it was.
  ASSERT_TRUE(run_until([&] { return !app_->setup.discovering(); }));
  EXPECT_EQ(app_->setup.text(kFieldImapHost), "127.0.0.1");
  EXPECT_EQ(app_->setup.text(kFieldImapPort), std::to_string(dovecot->port()));
  ASSERT_TRUE(act("mail.setup:save"));
  EXPECT_TRUE(app_->setup.verifying());
  ASSERT_TRUE(run_until([&] { return !app_->setup.is_open(); })) << app_->setup.error().value_or("(none)");
  stored = stored_accounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(decode_stored_account(stored[0].config_json)->config.display_name, "Alice Liddell");

  // Adding the same address again replaces the account instead of adding a second one.
  EXPECT_FALSE(act("mail.setup:cancel"));  // the form is closed: not handled
  app_->open_setup_add();
  fill_form("Alice L.", "alice@example.com", kPassword);
  key(ui::Key::Enter, {});  // on the last field: save and verify
  ASSERT_TRUE(app_->setup.verifying());
  ASSERT_TRUE(run_until([&] { return !app_->setup.is_open(); })) << app_->setup.error().value_or("(none)");
  stored = stored_accounts();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(decode_stored_account(stored[0].config_json)->config.display_name, "Alice L.");
  EXPECT_EQ(app_->state->accounts.size(), 1u);

  // Removing the only account empties the store and the vault and shows the welcome screen.
  open_settings_from_sidebar(0);
  ASSERT_TRUE(act("mail.setup:remove"));
  // Nothing is removed before the user agrees.
  EXPECT_EQ(stored_accounts().size(), 1u);
  ASSERT_TRUE(act("mail.account-remove:confirm"));
  EXPECT_FALSE(app_->setup.is_open());
  EXPECT_EQ(app_->status_text().value_or(""), "Account removed");
  EXPECT_TRUE(stored_accounts().empty());
  EXPECT_EQ(vault_secret("alice@example.com"), std::nullopt);
  EXPECT_TRUE(app_->welcome_shown());
  EXPECT_EQ(driver_->root().accessibility().find_control("mail.add-account")->label, "Add account");
}

TEST_F(SetupFlow, AWrongPasswordShowsTheAuthenticationSentenceAndSavesNothing) {
  start_app();
  ASSERT_TRUE(act("mail.add-account"));
  fill_form("Alice", "alice@example.com", "not the password");
  ASSERT_TRUE(act("mail.setup:save"));
  ASSERT_TRUE(run_until([&] { return !app_->setup.verifying(); }));
  EXPECT_EQ(app_->setup.error().value_or(""), kAuthFailed);
  EXPECT_EQ(app_->status_text().value_or(""), kAuthFailed);
  ASSERT_TRUE(app_->setup.is_open());
  // Nothing typed is lost, and nothing was written.
  EXPECT_EQ(app_->setup.text(kFieldPassword), "not the password");
  EXPECT_EQ(app_->setup.text(kFieldImapPort), std::to_string(dovecot->port()));
  EXPECT_TRUE(stored_accounts().empty());
  EXPECT_TRUE(files_containing("not the password").empty());
  EXPECT_TRUE(app_->state->accounts.empty());
  // The error line is part of the dialog's tree.
  EXPECT_NE(driver_->root().accessibility().find_label(kAuthFailed), nullptr);
}

TEST_F(SetupFlow, SettingsChangedDuringVerificationAreNotSaved) {
  // The IMAP server holds the verification until the password has been changed, then goes away.
  auto held = std::make_unique<nettest::SilentListener>();
  start_app();
  ASSERT_TRUE(act("mail.add-account"));
  fill_form("Alice", "alice@example.com", kPassword);
  type_into(kFieldImapPort, std::to_string(held->port()));
  ASSERT_TRUE(act("mail.setup:save"));
  ASSERT_TRUE(app_->setup.verifying());
  ASSERT_TRUE(act("mail.setup:field:3", ui::SemanticAction::set_value("another password")));
  held.reset();
  ASSERT_TRUE(run_until([&] { return !app_->setup.verifying(); }));
  EXPECT_EQ(app_->setup.error().value_or(""), "Account settings changed; verify them again before saving");
  EXPECT_TRUE(app_->setup.is_open());
  EXPECT_TRUE(stored_accounts().empty());
}

TEST_F(SetupFlow, DiscoveryFillsTheServersFromTheDomainsAutoconfiguration) {
  http->set_routes(R"({"/mail/config-v1.1.xml": {"status": 200, "content_type": "text/xml", "body":
    "<clientConfig version=\"1.1\"><emailProvider id=\"example.net\"><displayName>Example Mail</displayName><incomingServer type=\"imap\"><hostname>imap.mail.example.net</hostname><port>143</port><socketType>STARTTLS</socketType><authentication>password-cleartext</authentication></incomingServer><outgoingServer type=\"smtp\"><hostname>smtp.mail.example.net</hostname><port>587</port><socketType>plain</socketType><authentication>password-cleartext</authentication></outgoingServer></emailProvider></clientConfig>"}})");
  start_app();
  ASSERT_TRUE(act("mail.add-account"));
  // The user typed an SMTP host of their own before the address: discovery leaves it alone.
  type_into(kFieldSmtpHost, "relay.own.test");
  type_into(kFieldEmail, "carol@example.net");
  key(ui::Key::Tab);
  EXPECT_TRUE(app_->setup.discovering());
  ASSERT_TRUE(run_until([&] { return !app_->setup.discovering(); }));
  EXPECT_EQ(app_->setup.text(kFieldImapHost), "imap.mail.example.net");
  EXPECT_EQ(app_->setup.text(kFieldImapPort), "143");
  EXPECT_FALSE(app_->setup.imap_tls());  // STARTTLS on 143
  EXPECT_EQ(app_->setup.text(kFieldSmtpHost), "relay.own.test");
  EXPECT_EQ(app_->setup.text(kFieldSmtpPort), "465");
  EXPECT_EQ(app_->setup.text(kFieldUsername), "carol@example.net");
  EXPECT_EQ(app_->setup.text(kFieldDisplayName), "carol");
  EXPECT_FALSE(app_->setup.error().has_value());
}

// "Sign in with Google" hands the sign-in to the engine, which opens the provider's page in the
// browser, takes the code at its loopback redirect, exchanges it at the (loopback) token endpoint
// and keeps the tokens in the vault; the form stays open for the user to save.
TEST_F(SetupFlow, AGoogleSignInIsHandedToTheEngineAndItsTokensGoToTheVault) {
  ::setenv("VEMO_MAIL_GOOGLE_CLIENT_ID", "client-e2e", 1);
  http->set_routes(R"({"/token": {"body": "{\"access_token\":\"at-e2e\",\"refresh_token\":\"rt-e2e\",\"expires_in\":3599}",
                                  "content_type": "application/json"}})");
  ProviderTable providers = production_providers();
  providers.google.authorization_endpoint = http->base_url() + "/authorize";
  providers.google.token_endpoint = http->base_url() + "/token";
  testing::ScriptedBrowser browser{{"/oauth?code=e2e-code&state={state}"}};
  LiveStartOptions options;
  options.oauth.providers = &providers;
  options.oauth.open_browser = browser.opener();
  start_app(options);

  ASSERT_TRUE(act("mail.add-account"));
  type_into(kFieldEmail, "ada@gmail.com");
  EXPECT_TRUE(app_->setup.oauth());
  ASSERT_TRUE(act("mail.setup:oauth-sign-in"));
  EXPECT_EQ(app_->status_text().value_or(""), "Opening Google sign-in in your browser\u2026");
  ASSERT_TRUE(run_until([&] { return app_->status_text() == std::optional<std::string>("Signed in as ada@gmail.com"); }))
      << "status: " << app_->status_text().value_or("(none)");
  browser.thread.join();

  EXPECT_EQ(browser.opened_url.rfind(http->base_url() + "/authorize?", 0), 0u) << browser.opened_url;
  EXPECT_EQ(testing::query_of(browser.opened_url)["login_hint"], "ada@gmail.com");
  ASSERT_EQ(browser.pages.size(), 1u);
  EXPECT_NE(browser.pages[0].find("Signed in. You can close this tab and return to Mail."), std::string::npos);
  // One exchange of the code the browser brought back, with the client and the PKCE verifier (the
  // server has the whole suite's discovery requests too).
  std::vector<std::string> exchanges;
  for (const std::string& request : http->requests())
    if (request.find("/token") != std::string::npos) exchanges.push_back(request);
  ASSERT_EQ(exchanges.size(), 1u);
  const std::string& exchange = exchanges[0];
  for (const char* part : {"/token", "code=e2e-code", "client_id=client-e2e", "code_verifier="})
    EXPECT_NE(exchange.find(part), std::string::npos) << part << " in " << exchange;
  auto vault = accounts::SecretVault::open();
  ASSERT_TRUE(vault);
  auto tokens = read_tokens(*vault, "ada@gmail.com");
  ASSERT_TRUE(tokens) << tokens.error().message;
  EXPECT_EQ(tokens->access_token, "at-e2e");
  EXPECT_EQ(tokens->refresh_token, "rt-e2e");
  // Nothing is saved until the user saves; the form keeps what was typed.
  EXPECT_TRUE(app_->setup.is_open());
  EXPECT_EQ(app_->setup.text(kFieldEmail), "ada@gmail.com");
  EXPECT_TRUE(stored_accounts().empty());
}

// The window keeps drawing while a server accepts the connection and never answers.
TEST_F(SetupFlow, FramesKeepComingWhileVerificationWaitsOnASilentServer) {
  nettest::SilentListener silent;
  start_app();
  ASSERT_TRUE(act("mail.add-account"));
  fill_form("Alice", "alice@example.com", kPassword);
  type_into(kFieldImapPort, std::to_string(silent.port()));
  ASSERT_TRUE(act("mail.setup:save"));
  ASSERT_TRUE(app_->setup.verifying());
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(driver_->wants_animation());
    frame();
  }
  EXPECT_TRUE(app_->setup.verifying());
  const ui::AccessNode tree = driver_->root().accessibility();
  const ui::AccessNode* save = tree.find_control("mail.setup:save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->description, "Verifying\u2026");

  // Escape abandons it: the form closes, the worker is cancelled and its thread ends.
  key(ui::Key::Escape);
  EXPECT_FALSE(app_->setup.is_open());
  EXPECT_TRUE(run_until([&] { return !app_->setup.busy(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(stored_accounts().empty());
}

}  // namespace
}  // namespace vemo::mail
