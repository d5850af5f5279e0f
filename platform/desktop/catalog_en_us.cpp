// The catalogue compiled into the program: the "en-US" texts of the list header, the account
// setup sheet, the compose window and the storage banner.
#include "desktop/catalog.hpp"

namespace vemo::ui {

namespace {

// Fluent source for the "en-US" locale, kept as a raw string so quotes, backslashes and braces
// need no escaping; the ftl delimiter also lets the text contain a closing parenthesis followed by
// a quote. Callers must pass arguments whose names match the placeables exactly (provider,
// address, reason, detail), or the placeable is not filled.
constexpr std::string_view kEnUs = R"ftl(# Mail — texts of the list header, the account setup sheet, the question before an account is
# removed, the compose window and the storage banner.
# Locale en-US. `{ $provider }` is the sign-in provider guessed from the address,
# or mail-setup-oauth-provider-fallback when none is guessed.
# Status lines, empty states, accessibility labels and toasts are not looked up in
# this message catalogue.

## List header
mail-search-placeholder = Search

## Account setup sheet
mail-setup-heading-add = Add account
mail-setup-heading-edit = Account settings
mail-setup-subtitle-add = Enter your email — server details fill in automatically.
mail-setup-label-display-name = Display name
mail-setup-label-email = Email
mail-setup-label-username = Username
mail-setup-label-password = Password
mail-setup-label-imap-host = IMAP host
mail-setup-label-smtp-host = SMTP host
mail-setup-label-port = Port
mail-setup-label-sign-in = Sign-in
mail-setup-auth-password = Password
mail-setup-auth-oauth = OAuth
mail-setup-oauth-sign-in = Sign in with { $provider }
mail-setup-oauth-provider-fallback = your provider
mail-setup-oauth-note-available = Opens your browser to authorize (OAuth2 + PKCE).
mail-setup-oauth-note-unavailable = Not available in this installation · Password sign-in is available.
mail-setup-tls = TLS
mail-setup-hint-verified = Credentials are verified before the account is saved.
mail-setup-save = Save & verify
mail-setup-verifying = Verifying…
mail-setup-finding-provider = Finding provider…
mail-setup-cancel = Cancel
mail-setup-remove = Remove

## Removing an account
mail-account-remove-title = Remove { $address }?
mail-account-remove-consequence = Its mail stays on the server; this computer forgets it.
mail-account-remove-confirm = Remove account

## Compose window
mail-compose-label-to = To
mail-compose-label-cc = Cc
mail-compose-label-bcc = Bcc
mail-compose-label-subject = Subject
mail-compose-placeholder-to = recipients
mail-compose-cc-bcc = Cc/Bcc
mail-compose-attach = 📎 Attach
mail-compose-send = Send
mail-compose-save-draft = Save draft
mail-compose-discard = Discard
mail-compose-prompt-attach = Attach
mail-compose-prompt-link = Link
mail-compose-prompt-add = Add
mail-compose-prompt-cancel = Cancel

## Storage banner, while the local mail store can't be written
mail-storage-read-only = Local changes can’t be saved: { $reason }. Your mail is shown read-only.
mail-storage-reason-no-space = the disk is full
mail-storage-reason-not-writable = the data folder can’t be written
mail-storage-reason-failing = writing to the disk fails ({ $detail })
)ftl";

}  // namespace

// The list is built once, on the first call; C++ guarantees a function-local static is initialised
// only once even when several threads call at the same time. The returned reference stays valid
// for the whole run.
const std::vector<CatalogSource>& EmbeddedCatalog::sources() {
  // The list holds exactly one entry. Both string_views point into string literals with static
  // storage, so they stay valid after this function returns.
  static const std::vector<CatalogSource> kSources = {{"en-US", kEnUs}};
  return kSources;
}

}  // namespace vemo::ui
