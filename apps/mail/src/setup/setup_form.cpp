// The account setup form's state, input and workers.
#include "setup/setup_form.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "desktop/catalog.hpp"
#include "send/address_syntax.hpp"
#include "ui/text_renderer.hpp"

namespace vemo::mail {

namespace {

using ui::EventKind;
using ui::SemanticActionKind;

// Pixels scrolled per wheel line; a wheel event of 3 lines scrolls the form by 120 pixels.
constexpr double kWheelLine = 40;

// Static description of one input: its input kind, its placeholder text and the catalog key of its
// visible label.
struct FieldSpec {
  ui::InputKind kind;
  const char* placeholder;
  const char* label_key;
};

// Indexed by the field constants: the constructor reads kFields[i] for fields_[i] and
// kFields[kFieldEmail] and so on, so the entries must follow the order of the kField* values. The
// port entries have no placeholder.
constexpr std::array<FieldSpec, kSetupFieldCount> kFields = {{
    {ui::InputKind::Name, "Your name", "mail-setup-label-display-name"},
    {ui::InputKind::Email, "you@example.com", "mail-setup-label-email"},
    {ui::InputKind::Username, "Usually your email", "mail-setup-label-username"},
    {ui::InputKind::Password, "Account password", "mail-setup-label-password"},
    {ui::InputKind::Host, "imap.example.com", "mail-setup-label-imap-host"},
    {ui::InputKind::Port, "", "mail-setup-label-port"},
    {ui::InputKind::Host, "smtp.example.com", "mail-setup-label-smtp-host"},
    {ui::InputKind::Port, "", "mail-setup-label-port"},
}};

// Only ASCII whitespace counts. The result is a view into the caller's text, so that text must
// outlive it; all-blank input becomes an empty view.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The whole trimmed text must be a decimal number that fits in 16 bits, or the fallback is
// returned: " 587 " gives 587, "70000" (out of range), "25a" (trailing text) and "" give the
// fallback. "0" passes and returns 0.
std::uint16_t parse_port(std::string_view text, std::uint16_t fallback) {
  text = trim(text);
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return fallback;
  return value;
}

// Takes everything after the first '@': "a@b@c" gives "b@c", and text without '@' gives an empty
// string.
std::string domain_of(std::string_view address) {
  const std::size_t at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

// Linux keeps 15 bytes of a thread's name; the rest is cut.
void name_thread(std::string_view name) {
  // "mail-provider-discovery" becomes "mail-provider-d". pthread_setname_np names only the calling
  // thread, and its result is not checked.
  std::string kept(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kept.c_str());
}

// Copies the hosts, ports and TLS switches only; the remaining members of DiscoveredSettings,
// oauth among them, keep their defaults.
DiscoveredSettings from_guess(const ServerGuess& guess) {
  DiscoveredSettings s;
  s.imap_host = guess.imap_host;
  s.smtp_host = guess.smtp_host;
  s.imap_port = guess.imap_port;
  s.smtp_port = guess.smtp_port;
  s.imap_tls = guess.imap_tls;
  s.smtp_tls = guess.smtp_tls;
  return s;
}

}  // namespace

// A short-lived worker thread that sends one result over a one-shot channel. Its cancel flag is
// the only state it shares with the UI thread; `done` tells when its thread may be joined.
template <class T>
struct OneShotWorker {
  // Started by start(); retire() takes it away so it can be joined later without blocking the UI
  // thread.
  std::thread thread;
  // Replaced on each start(); drop_workers resets it so that a late result is never read.
  Receiver<T> rx;
  // Shared with the thread's lambda, so the flag stays valid after this worker object is destroyed
  // while its retired thread still runs.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Set by the thread as its last step; reap_retired joins only threads whose flag is true, unless
  // it is asked to wait.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);

  // Starts `job(cancel)` on a thread named `name`; throws std::system_error when it cannot start.
  template <class Job>
  void start(std::string_view name, Job job) {
    // A fresh channel for each start, so a result can only reach the receiver of this run.
    auto [tx, receiver] = oneshot<T>();
    rx = std::move(receiver);
    // The lambda holds its own copies of the sender, the job and both shared flags; it touches
    // nothing in the form.
    thread = std::thread([tx = std::move(tx), job = std::move(job), name = std::string(name), cancel = cancel,
                          done = done]() mutable {
      // Set from inside the thread, because name_thread names pthread_self().
      name_thread(name);
      // The job gets a reference to the cancel flag and checks it itself; its return value is the
      // one result on the channel.
      tx.send(job(*cancel));
      // The sender is released before `done` is set, so once `done` reads true the thread no
      // longer holds any part of the channel.
      tx.reset();
      // Last step, so a thread that is joined after this flag reads true only has to leave its
      // lambda.
      done->store(true);
    });
  }
};

// Keeps the config that was sent off for checking together with the form's mode and account index
// at that moment; collect_verification compares all three before trusting the outcome.
struct SetupForm::VerificationWorker : OneShotWorker<VerificationOutcome> {
  StoredConfig config;
  SetupMode mode = SetupMode::Add;
  std::size_t index = 0;
};

// The address that was looked up and the form's mode and index at that moment, used by
// collect_discovery to drop results meant for another address or account.
struct SetupForm::DiscoveryWorker : OneShotWorker<std::optional<DiscoveredSettings>> {
  std::string address;
  SetupMode mode = SetupMode::Add;
  std::size_t index = 0;
};

// Verification takes priority over discovery: when both flags are true the label says "verifying".
std::string setup_primary_label(bool verifying, bool discovering) {
  if (verifying) return ui::EmbeddedCatalog::t("mail-setup-verifying");
  if (discovering) return ui::EmbeddedCatalog::t("mail-setup-finding-provider");
  return ui::EmbeddedCatalog::t("mail-setup-save");
}

// Each field gets the control id "mail.setup:field:N", where N is its index; perform_control reads
// that same index from a name of the form "field:N".
SetupForm::SetupForm() {
  for (std::size_t i = 0; i < kSetupFieldCount; ++i) {
    fields_[i] = ui::TextInput::local(kFields[i].kind, {}, kFields[i].placeholder);
    fields_[i].with_control_id("mail.setup:field:" + std::to_string(i));
  }
  // The two port fields are left out of this list because they need distinguishing labels, set
  // below.
  fields_[kFieldDisplayName].with_label(ui::EmbeddedCatalog::t(kFields[kFieldDisplayName].label_key));
  fields_[kFieldEmail].with_label(ui::EmbeddedCatalog::t(kFields[kFieldEmail].label_key));
  fields_[kFieldUsername].with_label(ui::EmbeddedCatalog::t(kFields[kFieldUsername].label_key));
  fields_[kFieldPassword].with_label(ui::EmbeddedCatalog::t(kFields[kFieldPassword].label_key));
  fields_[kFieldImapHost].with_label(ui::EmbeddedCatalog::t(kFields[kFieldImapHost].label_key));
  fields_[kFieldSmtpHost].with_label(ui::EmbeddedCatalog::t(kFields[kFieldSmtpHost].label_key));
  // Two fields share the visible label "Port"; assistive technology needs to tell them apart.
  fields_[kFieldImapPort].with_label("IMAP " + ui::EmbeddedCatalog::t("mail-setup-label-port"));
  fields_[kFieldSmtpPort].with_label("SMTP " + ui::EmbeddedCatalog::t("mail-setup-label-port"));
}

// Workers are cancelled first, so the blocking join in reap_retired(true) waits only the short
// time a cancelled job needs to end.
SetupForm::~SetupForm() {
  drop_workers();
  reap_retired(true);
}

// ---- Opening and closing ---------------------------------------------------------------------

void SetupForm::reset_fields(const StoredConfig& config) {
  // Fills every field from the stored config; the ports are written as decimal text.
  fields_[kFieldDisplayName].set_text(config.display_name);
  fields_[kFieldEmail].set_text(config.email);
  fields_[kFieldUsername].set_text(config.username);
  fields_[kFieldPassword].set_text(config.password);
  fields_[kFieldImapHost].set_text(config.imap_host);
  fields_[kFieldImapPort].set_text(std::to_string(config.imap_port));
  fields_[kFieldSmtpHost].set_text(config.smtp_host);
  fields_[kFieldSmtpPort].set_text(std::to_string(config.smtp_port));
  // set_text raised each field's change flag; taking the flag here keeps a reset from counting as
  // a user edit, so it marks nothing as touched and starts no discovery.
  for (ui::TextInput& f : fields_) {
    f.take_changed();
    f.set_focused(false);
  }
  imap_tls_ = config.imap_tls;
  smtp_tls_ = config.smtp_tls;
  oauth_ = config.auth == AuthMethod::OAuth;
  // The provider comes from the stored address, so oauth_available and sign_in work in edit mode
  // before any discovery has run.
  provider_ = provider_for_address(trim(config.email));
  // With every touched flag cleared, discovery may fill ports and change the sign-in method again.
  imap_touched_ = smtp_touched_ = oauth_touched_ = oauth_automatic_ = false;
  // Nothing counts as auto-filled any more, so only empty fields are fillable until fill runs
  // again.
  filled_ = {};
  // The next save runs provider discovery again for this address.
  discovered_address_.reset();
}

// Workers are dropped first so that a result from the previous session cannot land in the new
// form.
void SetupForm::open_add() {
  drop_workers();
  StoredConfig config;
  // New accounts start on implicit TLS at 993 and 465, the same values read() falls back to.
  config.imap_port = 993;
  config.smtp_port = 465;
  config.imap_tls = true;
  config.smtp_tls = true;
  mode_ = SetupMode::Add;
  // Only meaningful in edit mode; stored with each worker and each Save request.
  index_ = 0;
  reset_fields(config);
  clear_error();
  open_ = true;
  scroll_ = 0;
  // The null context only flips the focused flags. No lookup starts from here, because focus moves
  // away from the email field only when it was focused and the form is open.
  set_focus(kFieldEmail, nullptr);
  redraw_ = true;
}

void SetupForm::open_edit(std::size_t index, const StoredConfig& config) {
  drop_workers();
  mode_ = SetupMode::Edit;
  index_ = index;
  reset_fields(config);
  clear_error();
  open_ = true;
  scroll_ = 0;
  set_focus(kFieldEmail, nullptr);
  redraw_ = true;
}

// Any running worker is cancelled and its result dropped.
void SetupForm::close() {
  drop_workers();
  open_ = false;  // first, so that leaving the email field starts no lookup
  clear_error();
  // With open_ already false, set_focus skips the discovery it would otherwise start when focus
  // leaves the email field.
  set_focus(std::nullopt, nullptr);
  redraw_ = true;
}

// ---- State ------------------------------------------------------------------------------------

const std::string& SetupForm::text(std::size_t field) const { return fields_.at(field).text(); }

// Out-of-range indices are ignored. The change flag is taken and after_field_edit called directly,
// so a semantic SetValue has the same effects as typing.
void SetupForm::set_text(std::size_t field, std::string_view text) {
  if (field >= kSetupFieldCount) return;
  fields_[field].set_text(text);
  fields_[field].take_changed();
  after_field_edit(field);
}

// Handles the side effects of a user change to one field.
void SetupForm::after_field_edit(std::size_t field) {
  // An error about this field is stale once the user changes it.
  if (error_field_ == field) clear_error();
  // A port the user typed is never overwritten by fill.
  if (field == kFieldImapPort) imap_touched_ = true;
  if (field == kFieldSmtpPort) smtp_touched_ = true;
  // Without commit, discover cancels a lookup for an old address and applies built-in or provider
  // settings, but starts no network lookup.
  if (field == kFieldEmail) discover(false);
  redraw_ = true;
}

// Such an error is tied to no field, so no field edit clears it.
void SetupForm::set_error(std::optional<std::string> text) {
  error_ = std::move(text);
  error_field_.reset();
  redraw_ = true;
}

// With a field given, editing that field clears the error again (after_field_edit).
void SetupForm::show_error(std::string text, std::optional<std::size_t> field) {
  error_ = std::move(text);
  error_field_ = field;
  redraw_ = true;
}

// Does not set redraw_; callers that need a repaint set it themselves.
void SetupForm::clear_error() {
  error_.reset();
  error_field_.reset();
}

// The field a validation or verification error names ("imap_host", ...).
std::optional<std::size_t> SetupForm::field_named(std::string_view name) {
  // Maps the field names used in FieldError and in verification outcomes to indices; an unknown
  // name gives nullopt, and the error is then shown without a field.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 8> kNames = {{
      {"display_name", kFieldDisplayName}, {"email", kFieldEmail}, {"username", kFieldUsername},
      {"password", kFieldPassword}, {"imap_host", kFieldImapHost}, {"imap_port", kFieldImapPort},
      {"smtp_host", kFieldSmtpHost}, {"smtp_port", kFieldSmtpPort}}};
  for (const auto& [n, field] : kNames)
    if (n == name) return field;
  return std::nullopt;
}

// Retired threads that have not been joined yet keep the form busy as well.
bool SetupForm::busy() const { return verification_worker_ || discovery_worker_ || !retired_.empty(); }

// Snapshot of the form as a config; collect_verification compares it with the snapshot a worker
// started from.
StoredConfig SetupForm::read() const {
  StoredConfig c;
  c.display_name = text(kFieldDisplayName);
  c.email = text(kFieldEmail);
  c.username = text(kFieldUsername);
  // In OAuth mode the password is left out, so it is never verified or saved.
  c.password = oauth_ ? std::string() : text(kFieldPassword);
  c.imap_host = text(kFieldImapHost);
  c.smtp_host = text(kFieldSmtpHost);
  // Unparseable port text falls back to the secure default: "abc" reads as 993 and 465.
  c.imap_port = parse_port(text(kFieldImapPort), 993);
  c.smtp_port = parse_port(text(kFieldSmtpPort), 465);
  c.imap_tls = imap_tls_;
  c.smtp_tls = smtp_tls_;
  c.auth = oauth_ ? AuthMethod::OAuth : AuthMethod::Password;
  return c;
}

// With OAuth the password field is hidden and skipped, leaving 7 stops.
std::vector<std::size_t> SetupForm::focus_order() const {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < kSetupFieldCount; ++i) {
    if (i == kFieldPassword && oauth_) continue;
    order.push_back(i);
  }
  return order;
}

// Returns false for out-of-range indices and for the hidden password field.
bool SetupForm::focus(std::size_t field) {
  if (field >= kSetupFieldCount || (field == kFieldPassword && oauth_)) return false;
  set_focus(field, nullptr);
  return true;
}

// With a context the fields receive proper focus and blur calls; without one only their focused
// flag changes.
void SetupForm::set_focus(std::optional<std::size_t> field, ui::EventContext* ctx) {
  const std::optional<std::size_t> before = focused_;
  if (before == field) return;
  if (before) {
    if (ctx)
      fields_[*before].blur(*ctx);
    else
      fields_[*before].set_focused(false);
  }
  focused_ = field;
  if (field) {
    if (ctx)
      fields_[*field].focus(*ctx);
    else
      fields_[*field].set_focused(true);
    // Asks for the newly focused field to be scrolled into view; scroll_into_view clears the flag.
    scroll_to_focus_ = true;
  }
  redraw_ = true;
  // Leaving the email field while the form is open commits discovery, which may start a network
  // lookup.
  if (open_ && before == kFieldEmail) discover(true);
}

// Moves focus by step positions in focus_order, wrapping at both ends.
void SetupForm::move_focus(int step, ui::EventContext* ctx) {
  const std::vector<std::size_t> order = focus_order();
  if (order.empty()) return;
  const auto n = static_cast<std::ptrdiff_t>(order.size());
  // -1 when nothing is focused or the focused field is hidden (the password field in OAuth mode).
  std::ptrdiff_t at = -1;
  if (focused_) {
    const auto found = std::find(order.begin(), order.end(), *focused_);
    if (found != order.end()) at = found - order.begin();
  }
  std::ptrdiff_t next = 0;
  // From no position, forward goes to the first stop and backward to the last.
  if (at < 0) {
    next = step > 0 ? 0 : n - 1;
  } else {
    // Modulo that never gives a negative result: with 8 stops, at 0 and step -1 gives ((-1 % 8) +
    // 8) % 8 = 7.
    next = ((at + step) % n + n) % n;
  }
  set_focus(order[static_cast<std::size_t>(next)], ctx);
}

// ---- Controls ---------------------------------------------------------------------------------

void SetupForm::set_oauth(bool oauth) {
  // A manual choice: once touched, discovery never switches the method again until reset_fields.
  oauth_touched_ = true;
  oauth_automatic_ = false;
  oauth_ = oauth;
  // The password field is hidden now, so focus moves on to the IMAP host.
  if (oauth_ && focused_ == kFieldPassword) set_focus(kFieldImapHost, nullptr);
  redraw_ = true;
}

// Switching TLS also sets the usual port for the new mode (993 with TLS, 143 without) and marks
// the port as the user's, so fill keeps it.
void SetupForm::toggle_imap_tls() {
  imap_tls_ = !imap_tls_;
  fields_[kFieldImapPort].set_text(imap_tls_ ? "993" : "143");
  imap_touched_ = true;
  redraw_ = true;
}

// Same as for IMAP, with 465 for implicit TLS and 587 without it.
void SetupForm::toggle_smtp_tls() {
  smtp_tls_ = !smtp_tls_;
  fields_[kFieldSmtpPort].set_text(smtp_tls_ ? "465" : "587");
  smtp_touched_ = true;
  redraw_ = true;
}

// The injected client_id hook takes priority over the environment; without a known provider OAuth
// is never available.
bool SetupForm::oauth_available() const {
  if (!provider_) return false;
  return (client_id ? client_id(*provider_) : client_id_from_environment(*provider_)).has_value();
}

// provider_ is the value derived most recently by reset_fields or discover, not one recomputed
// from the current text. Field errors are both shown and returned; the "not available" error is
// only shown.
std::optional<std::string> SetupForm::sign_in() {
  const std::string address(trim(text(kFieldEmail)));
  redraw_ = true;
  if (!provider_) {
    show_error("Enter a Gmail or Outlook address to sign in", kFieldEmail);
    return error_;
  }
  if (address.empty()) {
    show_error("Enter your email address first", kFieldEmail);
    return error_;
  }
  if (!oauth_available()) {
    const char* name = *provider_ == OAuthProvider::google ? "Google" : "Microsoft";
    show_error(std::string(name) +
               " sign-in isn\u2019t available here yet. Choose Password to continue with an app password.");
    return std::nullopt;
  }
  // Only queued here; the host gets it from take_requests.
  requests_.push_back({SetupRequest::SignIn{address, *provider_}});
  return std::nullopt;
}

// Only an open form in edit mode can ask for removal; the queued request carries the account
// index.
bool SetupForm::remove() {
  if (!open_ || mode_ != SetupMode::Edit) return false;
  requests_.push_back({SetupRequest::Remove{index_}});
  return true;
}

// ---- Discovery --------------------------------------------------------------------------------

void SetupForm::discover(bool commit) {
  // Runs on every change of the email field (without commit) and on leaving it or saving (with
  // commit).
  const std::string address(trim(text(kFieldEmail)));
  // A lookup running for an address that is no longer in the field is cancelled and retired
  // without waiting for it to end.
  if (discovery_worker_ && discovery_worker_->address != address) {
    discovery_worker_->cancel->store(true);
    retire(std::move(discovery_worker_->thread), discovery_worker_->done);
    discovery_worker_.reset();
    redraw_ = true;
  }
  // Invalid input stops here, after any stale lookup has been cancelled.
  if (!is_valid_address(address)) return;

  provider_ = provider_for_address(address);
  // Unless the user chose a method: a known provider turns OAuth on and marks the choice
  // automatic; an unknown provider undoes only an automatic choice.
  if (!oauth_touched_) {
    if (provider_ && !oauth_) {
      oauth_ = true;
      oauth_automatic_ = true;
    } else if (!provider_ && oauth_automatic_) {
      oauth_ = false;
      oauth_automatic_ = false;
    }
    if (oauth_ && focused_ == kFieldPassword) set_focus(kFieldImapHost, nullptr);
  }
  redraw_ = true;

  const std::string domain = domain_of(address);
  // Built-in settings are applied at once, even while typing, and need no worker.
  if (std::optional<DiscoveredSettings> known = builtin_settings(domain)) {
    fill(*known, address);
    return;
  }
  // A finished lookup for the same address is not repeated: saving again must go on to verify.
  if (!commit || discovery_worker_ || discovered_address_ == address) return;
  // Without a network discovery hook the quick guess is used right away and counts as a finished
  // lookup.
  if (!network_discovery) {
    fill(from_guess(quick_guess(address)), address);
    discovered_address_ = address;
    return;
  }

  // The worker records the mode and index so that a result for another form is dropped.
  auto worker = std::make_unique<DiscoveryWorker>();
  worker->address = address;
  worker->mode = mode_;
  worker->index = index_;
  try {
    // The job captures its own copies of the address and the discovery services.
    worker->start("mail-provider-discovery", [address, services = discovery](const std::atomic<bool>& cancel) {
      return discover_provider(address, cancel, services);
    });
  } catch (const std::system_error& e) {
    show_error(std::string("Couldn\u2019t start provider discovery: ") + e.what());
    return;
  }
  // Stored only after the thread started, so discovery_worker_ always owns a running thread.
  discovery_worker_ = std::move(worker);
}

// Fillable when the field is blank, or still holds exactly what fill last wrote: if fill wrote
// "imap.example.com" and the user changed it to "mail.example.com", the field is no longer
// fillable.
bool SetupForm::fillable(std::size_t field) const {
  return trim(text(field)).empty() || (filled_[field] && *filled_[field] == text(field));
}

// Taking the change flag keeps an auto-fill from counting as a user edit; the written text is
// recorded for fillable().
void SetupForm::fill_field(std::size_t field, std::string_view value) {
  fields_[field].set_text(value);
  fields_[field].take_changed();
  filled_[field] = text(field);
}

void SetupForm::fill(const DiscoveredSettings& settings, std::string_view address) {
  // Host, port and TLS switch are set together, and only when the host is fillable and the user
  // has not touched the port; a port of 0 keeps the current port.
  if (fillable(kFieldImapHost) && !imap_touched_ && !settings.imap_host.empty()) {
    fill_field(kFieldImapHost, settings.imap_host);
    if (settings.imap_port != 0) fill_field(kFieldImapPort, std::to_string(settings.imap_port));
    imap_tls_ = settings.imap_tls;
  }
  if (fillable(kFieldSmtpHost) && !smtp_touched_ && !settings.smtp_host.empty()) {
    fill_field(kFieldSmtpHost, settings.smtp_host);
    if (settings.smtp_port != 0) fill_field(kFieldSmtpPort, std::to_string(settings.smtp_port));
    smtp_tls_ = settings.smtp_tls;
  }
  // The username becomes the full address.
  if (fillable(kFieldUsername)) fill_field(kFieldUsername, address);
  // The provider's name (for example "Google Mail") is not a person's name: the display name
  // falls back to the address's local part.
  if (fillable(kFieldDisplayName)) fill_field(kFieldDisplayName, address.substr(0, address.find('@')));
  // A provider that calls for OAuth switches it on, unless the user already chose a method.
  if (settings.oauth && !oauth_touched_ && !oauth_) {
    oauth_ = true;
    oauth_automatic_ = true;
    if (focused_ == kFieldPassword) set_focus(kFieldImapHost, nullptr);
  }
  redraw_ = true;
}

// Polled once per frame; never blocks.
void SetupForm::collect_discovery() {
  if (!discovery_worker_) return;
  TryRecv<std::optional<DiscoveredSettings>> got = discovery_worker_->rx.try_recv();
  // Empty means the lookup is still running.
  if (got.status == RecvStatus::empty) return;
  // The worker leaves discovery_worker_ before its thread is retired; the thread may still be
  // finishing, so it is joined on a later reap once `done` is set.
  std::unique_ptr<DiscoveryWorker> worker = std::move(discovery_worker_);
  retire(std::move(worker->thread), worker->done);
  redraw_ = true;
  // A closed channel without a value is reported even when the form has changed in the meantime.
  if (got.status == RecvStatus::closed) {
    show_error(std::string(kDiscoveryNoResult));
    return;
  }
  // The result applies only if the same form, in the same mode and for the same account, still
  // shows the address that was looked up.
  const bool same_form = open_ && mode_ == worker->mode && index_ == worker->index &&
                         trim(text(kFieldEmail)) == worker->address;
  if (!same_form) return;
  // Recorded so that the next save verifies instead of looking the address up again.
  discovered_address_ = worker->address;
  const std::optional<DiscoveredSettings>& found = *got.value;
  // A lookup that found nothing falls back to the quick guess.
  fill(found ? *found : from_guess(quick_guess(worker->address)), worker->address);
}

// ---- Verification -----------------------------------------------------------------------------

void SetupForm::save() {
  // Ignored while closed or while a verification runs.
  if (!open_ || verification_worker_) return;
  discover(true);
  // If that started a lookup, this save stops; a later save goes on to verify once the lookup has
  // filled the form.
  if (discovery_worker_) return;
  StoredConfig config = read();
  std::vector<FieldError> problems = validate_form(config);
  if (!problems.empty()) {
    // Only the first validation problem is shown, tied to its field.
    fail_verification(problems.front().message, field_named(problems.front().field));
    return;
  }
  auto worker = std::make_unique<VerificationWorker>();
  // The worker keeps its own copy so that collect_verification can tell whether the fields changed
  // during verification.
  worker->config = config;
  worker->mode = mode_;
  worker->index = index_;
  try {
    worker->start("mail-account-validation",
                  [config = std::move(config), options = verification](const std::atomic<bool>& cancel) {
                    return verify_account(config, cancel, options);
                  });
  } catch (const std::system_error& e) {
    show_error(std::string("Couldn\u2019t start account verification: ") + e.what());
    redraw_ = true;
    return;
  }
  verification_worker_ = std::move(worker);
  // The old error is cleared only after the worker started.
  clear_error();
  redraw_ = true;
}

// The message is shown in the form and also kept for take_status.
void SetupForm::fail_verification(std::string message, std::optional<std::size_t> field) {
  show_error(message, field);
  status_ = std::move(message);
  redraw_ = true;
}

// Polled once per frame; never blocks.
void SetupForm::collect_verification() {
  if (!verification_worker_) return;
  TryRecv<VerificationOutcome> got = verification_worker_->rx.try_recv();
  if (got.status == RecvStatus::empty) return;
  std::unique_ptr<VerificationWorker> worker = std::move(verification_worker_);
  retire(std::move(worker->thread), worker->done);
  redraw_ = true;
  // A result for a closed form or a different account is dropped without a message.
  if (!open_ || mode_ != worker->mode || index_ != worker->index) return;
  // Edits made while verification ran make the result worthless, even a success.
  if (read() != worker->config) {
    show_error(std::string(kSettingsChanged));
    return;
  }
  // A closed channel without a value is checked only after the form checks have passed.
  if (got.status == RecvStatus::closed) {
    fail_verification(std::string(kVerificationNoResult));
    return;
  }
  const VerificationOutcome& outcome = *got.value;
  switch (outcome.kind) {
    case VerificationOutcome::Kind::verified:
      clear_error();
      // The saved config is the verified snapshot, which was just shown to equal the form.
      requests_.push_back({SetupRequest::Save{worker->config, worker->mode, worker->index}});
      return;
    case VerificationOutcome::Kind::field_error:
      fail_verification(outcome.field ? outcome.field->message : outcome.message,
                        outcome.field ? field_named(outcome.field->field) : std::nullopt);
      return;
    case VerificationOutcome::Kind::failed:
      fail_verification(outcome.message);
      return;
  }
}

// ---- Workers ----------------------------------------------------------------------------------

void SetupForm::drop_workers() {
  if (verification_worker_) {
    verification_worker_->cancel->store(true);
    verification_worker_->rx.reset();
    retire(std::move(verification_worker_->thread), verification_worker_->done);
    verification_worker_.reset();
  }
  if (discovery_worker_) {
    discovery_worker_->cancel->store(true);
    discovery_worker_->rx.reset();
    retire(std::move(discovery_worker_->thread), discovery_worker_->done);
    discovery_worker_.reset();
  }
}

// A thread that never started is not joinable and is simply dropped.
void SetupForm::retire(std::thread thread, std::shared_ptr<std::atomic<bool>> done) {
  if (thread.joinable()) retired_.push_back({std::move(thread), std::move(done)});
}

// Threads of dropped or finished workers are joined once they have ended, so the UI thread never
// waits on the network; only destruction waits (a cancelled worker ends within ~50 ms).
void SetupForm::reap_retired(bool wait) {
  // Erasing inside the loop returns the next iterator, so the loop only advances manually when
  // nothing was erased.
  for (auto it = retired_.begin(); it != retired_.end();) {
    // With wait set, every thread is joined whatever its flag; this is the only call that may
    // block.
    if (wait || it->done->load()) {
      it->thread.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Per frame --------------------------------------------------------------------------------

void SetupForm::collect_results() {
  collect_verification();
  collect_discovery();
  reap_retired(false);
}

void SetupForm::sync(ui::SyncContext& ctx) {
  for (ui::TextInput& f : fields_) f.sync(ctx);
}

// Hands out the queued requests and leaves the queue empty.
std::vector<SetupRequest> SetupForm::take_requests() {
  std::vector<SetupRequest> out;
  out.swap(requests_);
  return out;
}

// A closed form never asks for a redraw, whatever its flags say.
bool SetupForm::needs_redraw() const {
  if (!open_) return false;
  if (redraw_) return true;
  return std::any_of(fields_.begin(), fields_.end(), [](const ui::TextInput& f) { return f.needs_redraw(); });
}

// Returns the pending status once and leaves none behind.
std::optional<std::string> SetupForm::take_status() {
  std::optional<std::string> out;
  out.swap(status_);
  return out;
}

// ---- Input ------------------------------------------------------------------------------------

void SetupForm::handle_event(const ui::Event& event, ui::EventContext& ctx, ui::Rect window) {
  // A closed form consumes no events.
  if (!open_) return;
  switch (event.kind) {
    case EventKind::KeyPress:
      // Escape closes the form and drops its workers.
      if (event.key == ui::Key::Escape) {
        close();
        return;
      }
      // Shift reverses the direction; Tab with Control, Alt or Command goes on to the focused
      // field.
      if (event.key == ui::Key::Tab && !event.mods.control && !event.mods.alt && !event.mods.command) {
        move_focus(event.mods.shift ? -1 : 1, &ctx);
        scroll_into_view(window, ctx.ui());
        return;
      }
      // Enter on the last stop saves; that stop is the SMTP port in both methods. On any other
      // field it moves focus forward.
      if (event.key == ui::Key::Enter && event.mods.plain()) {
        const std::vector<std::size_t> order = focus_order();
        if (focused_ && !order.empty() && *focused_ == order.back()) {
          save();
        } else {
          move_focus(1, &ctx);
          scroll_into_view(window, ctx.ui());
        }
        return;
      }
      // Other key presses, and Enter or Tab with modifiers, go to the focused field.
      [[fallthrough]];
    case EventKind::KeyRelease:
    case EventKind::Text:
    case EventKind::Composition:
      if (focused_) {
        ui::TextInput& f = fields_[*focused_];
        f.handle_event(event, ctx);
        // Only a real change of the text runs the edit side effects.
        if (f.take_changed()) after_field_edit(*focused_);
        // The field's submit flag is discarded, because Enter is handled above.
        f.take_submitted();
      }
      return;
    case EventKind::PointerPress:
      press(event.position, event, ctx, window);
      return;
    case EventKind::PointerMove:
    case EventKind::PointerRelease:
      if (focused_) {
        // Field rectangles are placed from the current geometry first, so a drag selection maps to
        // the right characters after scrolling.
        place_fields(geometry(window, ctx.ui()));
        fields_[*focused_].handle_event(event, ctx);
      }
      redraw_ = true;
      return;
    case EventKind::Wheel: {
      // Line-based wheels scroll 40 pixels per line, others by their pixel delta; the sign is
      // flipped so a positive delta lowers scroll_, towards the top.
      const double dy = event.lines.y != 0 ? event.lines.y * kWheelLine : event.pixels.y;
      scroll_by(-dy, window, ctx.ui());
      return;
    }
    default:
      return;
  }
}

void SetupForm::press(ui::Point p, const ui::Event& event, ui::EventContext& ctx, ui::Rect window) {
  const SetupGeometry g = geometry(window, ctx.ui());
  // A press outside the panel closes the form, whatever the button.
  if (!g.panel.contains(p)) {
    close();
    return;
  }
  if (event.button != ui::PointerButton::Primary) return;
  const bool in_content = g.content.contains(p);
  if (in_content) {
    place_fields(g);
    for (std::size_t i = 0; i < kSetupFieldCount; ++i) {
      // An empty rectangle is a hidden field (the password in OAuth mode) and takes no clicks.
      if (g.fields[i].empty() || !g.fields[i].contains(p)) continue;
      set_focus(i, &ctx);
      fields_[i].handle_event(event, ctx);
      return;
    }
    if (g.imap_tls.contains(p)) return toggle_imap_tls();
    if (g.smtp_tls.contains(p)) return toggle_smtp_tls();
    if (g.auth_group.contains(p)) {
      // The left half selects password, the right half OAuth: with left 100 and right 300, a press
      // at x 250 selects OAuth.
      set_oauth(p.x >= (g.auth_group.left + g.auth_group.right) / 2);
      return;
    }
    if (!g.oauth_button.empty() && g.oauth_button.contains(p)) {
      // Only errors that sign_in returns become the status.
      if (std::optional<std::string> status = sign_in()) status_ = std::move(status);
      return;
    }
  }
  // Save, cancel and remove are checked even outside the content area.
  if (g.save.contains(p)) return save();
  if (g.cancel.contains(p)) return close();
  if (!g.remove.empty() && g.remove.contains(p)) {
    remove();
    return;
  }
}

bool SetupForm::perform_control(std::string_view name, const ui::SemanticAction& action, ui::EventContext& ctx) {
  if (!open_) return false;
  const bool activate = action.kind == SemanticActionKind::Activate;
  // Activate and Toggle both flip the switches and choose the sign-in method.
  const bool flip = activate || action.kind == SemanticActionKind::Toggle;
  constexpr std::string_view kField = "field:";
  if (name.substr(0, kField.size()) == kField) {
    const std::string_view digits = name.substr(kField.size());
    std::size_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The digits must fill the rest of the name: "field:3x" and "field:" are rejected.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    // Out-of-range indices and the hidden password field are refused, as focus() does.
    if (n >= kSetupFieldCount || (n == kFieldPassword && oauth_)) return false;
    if (activate || action.kind == SemanticActionKind::Focus) {
      set_focus(n, &ctx);
      return true;
    }
    if (action.kind == SemanticActionKind::SetValue) {
      set_text(n, action.text);
      return true;
    }
    return false;
  }
  if (name == "auth-password" && flip) {
    set_oauth(false);
    return true;
  }
  if (name == "auth-oauth" && flip) {
    set_oauth(true);
    return true;
  }
  if (name == "imap-tls" && flip) {
    toggle_imap_tls();
    return true;
  }
  if (name == "smtp-tls" && flip) {
    toggle_smtp_tls();
    return true;
  }
  // The remaining controls are buttons and respond only to Activate.
  if (!activate) return false;
  if (name == "oauth-sign-in") {
    if (std::optional<std::string> status = sign_in()) status_ = std::move(status);
    return true;
  }
  if (name == "save") {
    save();
    return true;
  }
  if (name == "cancel") {
    close();
    return true;
  }
  // Reports false outside edit mode, as remove() does.
  if (name == "remove") return remove();
  return false;
}

void SetupForm::scroll_by(double dy, ui::Rect window, const ui::UiContext& ctx) {
  const SetupGeometry g = geometry(window, ctx);
  // Scrolling is kept within [0, max_scroll]; a repaint is asked for only when the offset changes.
  const double next = std::clamp(scroll_ + dy, 0.0, g.max_scroll);
  if (next != scroll_) {
    scroll_ = next;
    redraw_ = true;
  }
}

// A new error line is brought into view, as long as the focused field stays in view as well.
void SetupForm::scroll_error_into_view(ui::Rect window, const ui::UiContext& ctx) {
  // Records the error that has been handled, whether or not scrolling follows.
  drawn_error_ = error_;
  if (!error_) return;
  const SetupGeometry g = geometry(window, ctx);
  // Nothing to do when the error line already ends at least 16 pixels above the bottom of the
  // content area.
  if (g.error.empty() || g.error.bottom + 16 <= g.content.bottom) return;
  // Scrolls just far enough for a 16-pixel margin: with error.bottom 500, content.bottom 480 and
  // scroll_ 0, next is 36, then clamped.
  const double next = std::clamp(scroll_ + g.error.bottom + 16 - g.content.bottom, 0.0, g.max_scroll);
  // If that scroll would push the top of the focused field above the content area, the error stays
  // out of view.
  if (focused_ && !g.fields[*focused_].empty() && g.fields[*focused_].top - (next - scroll_) < g.content.top) return;
  scroll_ = next;
  redraw_ = true;
}

void SetupForm::scroll_into_view(ui::Rect window, const ui::UiContext& ctx) {
  // Clears the request set by set_focus, even when nothing is focused.
  scroll_to_focus_ = false;
  if (!focused_) return;
  const SetupGeometry g = geometry(window, ctx);
  const ui::Rect field = g.fields[*focused_];
  if (field.empty()) return;
  // The label above a field belongs to it: keep both in view.
  const double top = std::min(field.top, g.labels[*focused_].empty() ? field.top : g.labels[*focused_].top);
  double next = scroll_;
  // Keeps an 18-pixel margin above: with content.top 100 and top 110, 92 < 100, so next decreases
  // by 8.
  if (top - 18 < g.content.top) next -= g.content.top - (top - 18);
  // Keeps a 16-pixel margin below the field. A field taller than the view gets both adjustments,
  // and the later one, the bottom margin, wins.
  if (field.bottom + 16 > g.content.bottom) next += field.bottom + 16 - g.content.bottom;
  next = std::clamp(next, 0.0, g.max_scroll);
  if (next != scroll_) {
    scroll_ = next;
    redraw_ = true;
  }
}

}  // namespace vemo::mail
