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
                   [&](SetupRequest::Remove& r) { confirm_account_removal(r.index); },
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
  const AccountEntry* shown = st.active_entry();
  const std::string previous = shown ? shown->config.email : std::string();
  st.accounts = std::move(accounts);
  const auto still_listed = std::find_if(st.accounts.begin(), st.accounts.end(),
                                         [&](const AccountEntry& a) { return a.config.email == previous; });
  if (shown != nullptr && still_listed != st.accounts.end()) {
    // The mail shown so far stays with its account; the saved account's own mail comes in.
    st.active_account = static_cast<std::size_t>(still_listed - st.accounts.begin());
    st.activate_account(active);
  } else {
    // The first account, or the shown account under a new address: mail of a new mailbox.
    st.active_account = active;
    st.mailbox = MailboxModel(config);
    st.applier = DocumentApplier{};
    st.fetched.clear();
    if (!previous.empty()) st.forget_account_mail(previous);
  }
  st.mailbox.config = config;
  st.status = "Account saved";
  last_persisted_account = st.accounts[active].id;
  send_command(EngineCommand::connect(config));
  send_command(EngineCommand::fetch_folder(config, FolderRole::Inbox));
  setup.close();
  st.needs_redraw = true;
}

void MailApp::confirm_account_removal(std::size_t index) {
  if (index >= state->accounts.size()) return;
  removal_confirmation = AccountRemovalConfirmation{index, state->accounts[index].config.email};
  redraw = true;
}

void MailApp::answer_account_removal(bool remove) {
  if (!removal_confirmation) return;
  const AccountRemovalConfirmation asked = std::move(*removal_confirmation);
  removal_confirmation.reset();
  redraw = true;
  // The list may have changed under the question: only the account it named is removed.
  if (!remove || asked.index >= state->accounts.size() || state->accounts[asked.index].config.email != asked.address)
    return;
  remove_account(asked.index);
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
  const bool removed_shown = st.is_active_email(removed);
  st.accounts = std::move(accounts);
  const bool gone = std::none_of(st.accounts.begin(), st.accounts.end(),
                                 [&](const AccountEntry& a) { return a.config.email == removed; });
  if (gone) {
    abandon_requests_of(removed);
    // Its offline cache goes with it.
    send_command(EngineCommand::forget_account(removed_config));
  }
  st.status = "Account removed";
  if (!removed_shown) {
    // The account shown stays exactly as it is: its mail, folder, selection and watches.
    st.active_account = active;
    if (gone) st.forget_account_mail(removed);
  } else if (st.accounts.empty()) {
    st.active_account = 0;
    st.mailbox = MailboxModel(StoredConfig{});
    st.applier = DocumentApplier{};
    st.fetched.clear();
    st.forget_account_mail(removed);
    st.selected.reset();
  } else {
    // The next account comes in with the mail it already has, and is brought up to date.
    st.forget_account_mail(removed);
    st.take_account_mail(active);
    st.choose_account(active);
    drain_requests();
  }
  const AccountEntry* now_active = st.active_entry();
  last_persisted_account = now_active ? std::optional<std::string>(now_active->id) : std::nullopt;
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
