// The account setup flow on the application's side: opening the form, and carrying out what it
// asks for — saving a verified account, removing one, handing an OAuth sign-in to the engine.
#include <algorithm>

#include "app/mail_app.hpp"
#include "app/overloaded.hpp"
#include "base/uuid.hpp"
#include "core/mail_state.hpp"

namespace vemo::mail {

namespace {

const char* provider_title(OAuthProvider provider) {
  return provider == OAuthProvider::google ? "Google" : "Microsoft";
}

}  // namespace

void MailApp::open_setup_add() {
  context_menu.reset();
  setup.open_add();
  redraw = true;
}

void MailApp::open_setup_edit(std::size_t index) {
  const StoredConfig config = index < state->accounts.size() ? state->accounts[index].config : StoredConfig{};
  context_menu.reset();
  setup.open_edit(index, config);
  redraw = true;
}

void MailApp::carry_out_setup_requests() {
  if (std::optional<std::string> status = setup.take_status()) {
    state->status = std::move(*status);
    state->needs_redraw = true;
  }
  std::vector<SetupRequest> requests = setup.take_requests();
  if (requests.empty()) return;
  for (SetupRequest& request : requests) {
    std::visit(Overloaded{
                   [&](SetupRequest::Save& r) { save_account(std::move(r.config), r.mode, r.index); },
                   [&](SetupRequest::Remove& r) { remove_account(r.index); },
                   [&](SetupRequest::SignIn& r) { hand_over_sign_in(r.address, r.provider); },
               },
               request.value);
  }
  redraw = true;
}

void MailApp::save_account(StoredConfig config, SetupMode mode, std::size_t index) {
  MailState& st = *state;
  std::vector<AccountEntry> accounts = st.accounts;
  AccountEntry entry;
  if (mode == SetupMode::Edit && index < accounts.size()) {
    entry = accounts[index];
  } else {
    entry.id = config.email.empty() ? "account-" + Uuid::v4().to_string() : config.email;
  }
  entry.config = config;
  const auto same = std::find_if(accounts.begin(), accounts.end(), [&](const AccountEntry& a) { return a.id == entry.id; });
  std::size_t active = 0;
  if (same != accounts.end()) {
    active = static_cast<std::size_t>(same - accounts.begin());
    *same = std::move(entry);
  } else {
    active = accounts.size();
    accounts.push_back(std::move(entry));
  }
  if (Result<void> saved = persist_accounts(accounts, active); !saved) {
    const std::string text = "Couldn\u2019t save account: " + saved.error().message;
    setup.set_error(text);
    st.status = text;
    st.needs_redraw = true;
    return;
  }
  const bool first = st.accounts.empty();
  st.accounts = std::move(accounts);
  st.active_account = active;
  if (first) st.mailbox = MailboxModel(config);
  st.status = "Account saved";
  last_persisted_account = st.accounts[active].id;
  send_command(EngineCommand::connect(config));
  send_command(EngineCommand::fetch_folder(config, FolderRole::Inbox));
  setup.close();
  st.needs_redraw = true;
}

void MailApp::remove_account(std::size_t index) {
  MailState& st = *state;
  if (index >= st.accounts.size()) return;
  std::vector<AccountEntry> accounts = st.accounts;
  accounts.erase(accounts.begin() + static_cast<std::ptrdiff_t>(index));
  // The account that was active stays active when another one is removed.
  std::size_t active = st.active_index().value_or(0);
  if (index < active) --active;
  active = accounts.empty() ? 0 : std::min(active, accounts.size() - 1);
  if (Result<void> saved = persist_accounts(accounts, active); !saved) {
    const std::string text = "Couldn\u2019t remove account: " + saved.error().message;
    setup.set_error(text);
    st.status = text;
    st.needs_redraw = true;
    return;
  }
  const StoredConfig removed_config = st.accounts[index].config;
  const std::string removed = removed_config.email;
  st.accounts = std::move(accounts);
  st.active_account = active;
  if (std::none_of(st.accounts.begin(), st.accounts.end(),
                   [&](const AccountEntry& a) { return a.config.email == removed; })) {
    abandon_requests_of(removed);
    // Its offline cache goes with it.
    send_command(EngineCommand::forget_account(removed_config));
  }
  st.status = "Account removed";
  const AccountEntry* now_active = st.active_entry();
  st.mailbox = MailboxModel(now_active ? now_active->config : StoredConfig{});
  st.selected.reset();
  last_persisted_account = now_active ? std::optional<std::string>(now_active->id) : std::nullopt;
  // The next sync loads the new active account as at start-up.
  initial_sync_sent = false;
  st.loaded = false;
  setup.close();
  st.needs_redraw = true;
}

void MailApp::hand_over_sign_in(const std::string& address, OAuthProvider provider) {
  if (!engine) {
    const std::string text = "Sign-in isn't available in this mode";
    setup.set_error(text);
    state->status = text;
    return;
  }
  const auto which = provider == OAuthProvider::google ? SignInProvider::google : SignInProvider::microsoft;
  if (!send_command(EngineCommand::sign_in(address, address, which))) return;
  setup.set_error(std::nullopt);
  state->status = std::string("Opening ") + provider_title(provider) + " sign-in in your browser\u2026";
  state->needs_redraw = true;
}

}  // namespace vemo::mail
