// The live window's actions on the session bus (see app_publish.hpp).
#include "app/app_publish.hpp"

#include "actions/action_registry.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_document.hpp"
#include "ingest/mail_search.hpp"
#include "panes/date_label.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {

// Every handler captures the raw pointer `self` rather than the unique_ptr, so the object is made
// first and its address stays the same once the unique_ptr moves out to the caller. If the bus or
// the search provider cannot be opened, the error is returned and the half-built object is
// destroyed with `published`.
Result<std::unique_ptr<PublishedActions>> PublishedActions::open(MailApp& app, const std::string& address,
                                                                 const std::string& bus_name) {
  // The constructor is private, so std::make_unique cannot reach it, but `new` inside this member
  // can.
  std::unique_ptr<PublishedActions> published(new PublishedActions(app));
  PublishedActions* self = published.get();
  actions::ActionBusHandlers handlers;
  handlers.resources = [self] { return build_mail_resources(*self->app_.state, self->extras()); };
  handlers.resolve = [self](std::string_view address) {
    return resolve_mail_resource(*self->app_.state, self->extras(), address);
  };
  handlers.document = [self] { return self->document_; };
  handlers.target = self;
  // Only the latest answer callback is held. The window shows the question through
  // invocation_confirmation, and answer_confirmation calls the callback later. A request that
  // arrives before an answer replaces the one held.
  handlers.confirm = [self](actions::ConfirmationRequest request, actions::ConfirmationAnswer answer) {
    self->confirmation_ = std::move(answer);
    self->app_.invocation_confirmation = InvocationConfirmation{request.action_label, request.resource_label};
    self->app_.redraw = true;
    self->app_.state->needs_redraw = true;
  };
  // raise_requested is read by the next MailApp::sync, which raises the window then.
  handlers.command_line = [self](const std::vector<std::string>& args) {
    self->app_.raise_requested = true;
    return self->app_.handle_command_line(args);
  };
  handlers.applied = [self](const actions::EncodedAction& action) {
    self->app_.replay_applied_action(action, self->document_);
  };
  auto bus = actions::ActionBus::open(address, bus_name, actions::ActionRegistry::shared(), std::move(handlers));
  if (!bus) return fail(std::move(bus).error());
  published->bus_ = std::move(*bus);
  ui::SearchProviderHandlers search;
  search.search = [self](const std::vector<std::string>& terms) { return self->search(terms); };
  search.describe = [self](const std::string& id) { return self->describe(id); };
  search.activate = [self](const std::string& id, const std::vector<std::string>&) { self->activate(id); };
  search.launch_search = [self](const std::vector<std::string>& terms) { self->launch_search(terms); };
  // The provider shares the action bus's connection, so bus_ must be set before this line.
  auto provider = ui::SearchProvider::export_on(published->bus_->connection(), kMailSearchProviderPath, std::move(search));
  if (!provider) return fail(std::move(provider).error());
  published->search_ = std::move(*provider);
  return published;
}

// The draft and custom folders come from the document the last frame gave, and stay empty before
// the first frame. Connected needs both a running engine and an active account.
PublishedExtras PublishedActions::extras() const {
  PublishedExtras extras;
  if (document_ != nullptr) {
    MailDocument doc(*document_);
    extras.draft = doc.load_draft();
    extras.custom_folders = doc.custom_folder_entries();
  }
  extras.connected = app_.engine.has_value() && app_.state->active_entry() != nullptr;
  if (app_.search_index) extras.search_error = app_.search_index->status_error();
  return extras;
}

namespace {

// Terms are joined with single spaces: {"new", "mail"} gives "new mail", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& terms) {
  std::string text;
  for (const std::string& term : terms) text += (text.empty() ? "" : " ") + term;
  return text;
}

}  // namespace

// Hits are taken in the index's order until 50 (kMailSearchResults) are listed. A message hit that
// is not in the shown mailbox is skipped and does not count toward the limit.
std::vector<std::string> PublishedActions::search(const std::vector<std::string>& terms) const {
  std::vector<std::string> results;
  if (!app_.search_index) return results;
  for (const MailSearchHit& hit : app_.search_index->query(joined(terms))) {
    if (results.size() == kMailSearchResults) break;
    if (hit.kind == MailSearchHit::Kind::Folder) {
      results.push_back("mail.folder:" + std::string(folder_role_key(hit.folder)));
    } else if (app_.state->mailbox.contains(hit.message)) {
      results.push_back("mail.message:" + message_id_text(hit.message));
    }
  }
  return results;
}

// Unknown identifiers and messages no longer in the mailbox give no result. The subtitle is the
// sender's label and the date relative to now_minutes, joined by a middle dot.
std::optional<ui::SearchResultMeta> PublishedActions::describe(const std::string& id) const {
  const auto hit = resolve_search_address(id);
  if (!hit) return std::nullopt;
  if (hit->kind == MailSearchHit::Kind::Folder) {
    return ui::SearchResultMeta{std::string(folder_role_title(hit->folder)), "Mail folder", {}};
  }
  const MailMessage* message = app_.state->mailbox.find(hit->message);
  if (message == nullptr) return std::nullopt;
  const auto now = static_cast<std::int64_t>(app_.state->now_minutes);
  return ui::SearchResultMeta{message->subject.empty() ? std::string("(no subject)") : message->subject,
                              std::string(display_label(message->sender)) + " · " +
                                  compact_date_label(now, shown_date(*message)),
                              {}};
}

// A folder is always selected, but when open_message fails the pending requests are left
// undrained.
void PublishedActions::activate(const std::string& id) {
  const auto hit = resolve_search_address(id);
  if (!hit) return;
  if (hit->kind == MailSearchHit::Kind::Folder) {
    app_.state->select_folder(hit->folder, true);
  } else if (!app_.state->open_message(document_, hit->message)) {
    return;
  }
  app_.drain_requests();
}

void PublishedActions::launch_search(const std::vector<std::string>& terms) {
  app_.state->set_search_query(joined(terms));
  app_.drain_requests();
}

// document_ is stored first so that calls arriving before the next frame act on this document.
// Each outcome is announced once: its token is compared with the last one announced, so a new
// outcome with another token is signalled on the frame it appears.
void PublishedActions::frame(qdoc::Document* document) {
  document_ = document;
  if (app_.refresh_outcome && announced_refresh_ != app_.refresh_outcome->token) {
    announced_refresh_ = app_.refresh_outcome->token;
    bus_->announce_outcome(*announced_refresh_);
  }
  if (app_.save_outcome && announced_save_ != app_.save_outcome->token) {
    announced_save_ = app_.save_outcome->token;
    bus_->announce_outcome(*announced_save_);
  }
}

// The callback is moved out and the member cleared before it runs, so a new confirmation it starts
// is kept instead of being wiped. Without a held callback, only the question is dismissed.
void PublishedActions::answer_confirmation(bool confirmed) {
  app_.invocation_confirmation.reset();
  app_.redraw = true;
  app_.state->needs_redraw = true;
  auto answer = std::move(confirmation_);
  confirmation_ = nullptr;
  if (answer) answer(confirmed);
}

// Runs against the document from the last frame(), which is null before the first one.
actions::InvocationAnswer PublishedActions::invoke_with_admission(std::string_view address,
                                                                  const actions::ActionArgs& args,
                                                                  actions::AdmissionMode mode,
                                                                  const actions::InvocationToken& token) {
  return app_.invoke_with_admission(address, args, mode, token, document_);
}

std::optional<actions::InvocationOutcome> PublishedActions::take_outcome(const actions::InvocationToken& token,
                                                                         bool cancel) {
  return app_.take_outcome(token, cancel);
}

actions::InvocationAnswer PublishedActions::perform_now(std::string_view address, const actions::ActionArgs& args,
                                                        actions::AdmissionMode mode) {
  return app_.perform_now(address, args, mode, document_);
}

}  // namespace vemo::mail
