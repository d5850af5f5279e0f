// Typed invocations from other programs: decoding, admission, what is carried out at once, the
// pending refresh and attachment save with their outcomes by token, and the server replay of
// mailbox changes that the action runtime applied to the local document.
#include <algorithm>
#include <variant>

#include "actions/action_host.hpp"
#include "actions/mail_action.hpp"
#include "app/mail_app.hpp"
#include "app/overloaded.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_document.hpp"
#include "publish/mail_resources.hpp"

namespace vemo::mail {

namespace {

using actions::AdmissionMode;
using actions::Declined;
using actions::Done;
using actions::InvocationAnswer;
using actions::Pending;
using actions::Refused;

constexpr std::string_view kInvalidMessageId = "invalid message id";
constexpr std::string_view kMessageGone = "message is no longer loaded";
// Each of these three texts is the refusal message handed back to the calling program. kBusy is
// used only by invoke_with_outcome, and only after its attachment-save branch has been passed.
constexpr std::string_view kBusy = "a mail operation is already running";

// Not this client's address: nothing to decode. Otherwise the operation or the decoder's refusal.
std::variant<std::monostate, MailOperation, Refused> decode(std::string_view address, const actions::ActionArgs& args) {
  // The monostate result lets every caller answer Declined, not Refused, when the address is not
  // kMailOperationKind. A decoder failure instead carries its own error message back as the
  // refusal.
  if (address != kMailOperationKind) return std::monostate{};
  auto operation = decode_mail_operation(args.json());
  if (!operation) return Refused{operation.error().message};
  return std::move(*operation);
}

// An empty result means malformed id text. Each caller turns that into kInvalidMessageId.
std::optional<MessageId> parse_id(std::string_view text) { return Uuid::parse(text); }

}  // namespace

// Handles two operations on the spot. In interactive mode, RevealMessage opens the message. In
// with_outcome mode, PrepareCalendarInvitation records a draft. Everything else, including these
// operations in other modes, is passed to invoke_with_outcome, which decodes the arguments a
// second time.
InvocationAnswer MailApp::invoke_with_admission(std::string_view address, const actions::ActionArgs& args,
                                                AdmissionMode mode, const actions::InvocationToken& token,
                                                qdoc::Document* document) {
  auto decoded = decode(address, args);
  if (std::holds_alternative<std::monostate>(decoded)) return Declined{};
  if (auto* refused = std::get_if<Refused>(&decoded)) return *refused;
  const MailOperation& operation = std::get<MailOperation>(decoded);

  if (mode == AdmissionMode::interactive) {
    if (const auto* reveal = std::get_if<MailOperation::RevealMessage>(&operation.value)) {
      const auto id = parse_id(reveal->id);
      if (!id) return Refused{std::string(kInvalidMessageId)};
      // open_message failing is read as the message no longer being loaded. drain_requests then
      // runs whatever opening it queued before Done is answered.
      if (!state->open_message(document, *id)) return Refused{std::string(kMessageGone)};
      drain_requests();
      return Done{};
    }
  }
  if (mode == AdmissionMode::with_outcome) {
    if (const auto* invitation = std::get_if<MailOperation::PrepareCalendarInvitation>(&operation.value)) {
      // The invitation texts are checked before the document, so a bad invitation is refused even
      // when no document is open.
      if (auto refusal = check_invitation_texts(invitation->to, invitation->subject, invitation->body,
                                                invitation->calendar_ics))
        return Refused{std::string(*refusal)};
      if (document == nullptr) return Refused{"the local document is not open"};
      const DraftData draft =
          invitation_draft(invitation->to, invitation->subject, invitation->body, invitation->calendar_ics);
      const actions::ActionContext context{std::string(kMailActionId), std::string(kMailDisplayName)};
      // The draft is not written into the state directly. It goes through the action host as an
      // encoded SaveDraft action on the document. A dispatch error's message becomes the refusal,
      // and reveal_draft runs only after a successful record.
      auto recorded = actions::action_host::ActionHost::dispatch_with_context(
          *document, context,
          actions::EncodedAction{std::string(kMailActionKind), encode_mail_action(MailAction{MailAction::SaveDraft{draft}})});
      if (!recorded) return Refused{recorded.error().message};
      reveal_draft(*document);
      state->status = "Invitation prepared — review it before sending";
      state->needs_redraw = true;
      return Done{{"mail.draft"}};
    }
  }
  return invoke_with_outcome(address, args, mode, token);
}

InvocationAnswer MailApp::invoke_with_outcome(std::string_view address, const actions::ActionArgs& args,
                                              AdmissionMode mode, const actions::InvocationToken& token) {
  // Only with_outcome callers can receive Pending, so other modes are declined before any
  // decoding.
  if (mode != AdmissionMode::with_outcome) return Declined{};
  auto decoded = decode(address, args);
  if (std::holds_alternative<std::monostate>(decoded)) return Declined{};
  if (auto* refused = std::get_if<Refused>(&decoded)) return *refused;
  const MailOperation& operation = std::get<MailOperation>(decoded);

  if (const auto* save = std::get_if<MailOperation::SaveAttachment>(&operation.value)) {
    const auto id = parse_id(save->message_id);
    if (!id) return Refused{std::string(kInvalidMessageId)};
    // The token is stored only after start_save_attachment returns no refusal, so a refused save
    // leaves nothing pending. This branch comes before the busy check, so a save is admitted even
    // while a refresh invocation is pending.
    if (auto refusal = start_save_attachment(*id, static_cast<std::size_t>(save->index))) return Refused{*refusal};
    pending_save_invocation = PendingSaveInvocation{token};
    return Pending{};
  }
  // A refresh outcome not yet taken still counts as running. A sync the push watch started in
  // the background does not make the user wait.
  if (pending_refresh_invocation || refresh_outcome || requested_sync_running()) return Refused{std::string(kBusy)};
  if (std::holds_alternative<MailOperation::RefreshCurrentFolder>(operation.value)) {
    const auto id = start_refresh();
    if (!id) return Refused{"mail refresh could not be queued"};
    // The engine's refresh id is kept with the token. refresh_outcome later carries that token to
    // take_outcome.
    pending_refresh_invocation = PendingRefreshInvocation{*id, token};
    return Pending{};
  }
  return Declined{};
}

InvocationAnswer MailApp::perform_now(std::string_view address, const actions::ActionArgs& args, AdmissionMode mode,
                                      qdoc::Document* document) {
  auto decoded = decode(address, args);
  if (std::holds_alternative<std::monostate>(decoded)) return Declined{};
  if (auto* refused = std::get_if<Refused>(&decoded)) return *refused;
  const MailOperation& operation = std::get<MailOperation>(decoded);

  // Inspect mode decodes the arguments, so malformed ones are still refused, but it carries
  // nothing out.
  if (mode == AdmissionMode::inspect) return Declined{};
  if (mode == AdmissionMode::with_outcome) {
    if (std::holds_alternative<MailOperation::RefreshCurrentFolder>(operation.value)) {
      // Unlike invoke_with_outcome, this path checks for an engine and answers Done at once. It
      // applies no busy check and keeps no pending token.
      if (!engine) return Refused{"no connected mail account is available"};
      if (!start_refresh()) return Refused{"mail refresh could not be queued"};
      return Done{};
    }
    if (std::holds_alternative<MailOperation::SaveAttachment>(operation.value))
      return Refused{"Save attachment must use the admitted portal operation path"};
    return Declined{};
  }

  // An operation on one loaded message: its id, or the refusal.
  const auto loaded = [&](const std::string& text) -> std::variant<MessageId, Refused> {
    const auto id = parse_id(text);
    if (!id) return Refused{std::string(kInvalidMessageId)};
    if (!state->mailbox.contains(*id)) return Refused{std::string(kMessageGone)};
    return *id;
  };
  // make maps the checked id to an AppRequest. drain_requests carries that request out before Done
  // is answered.
  const auto queue_for = [&](const std::string& text, auto make) -> InvocationAnswer {
    auto id = loaded(text);
    if (auto* refused = std::get_if<Refused>(&id)) return *refused;
    state->queue(make(std::get<MessageId>(id)));
    drain_requests();
    return Done{};
  };
  return std::visit(
      Overloaded{
          [&](const MailOperation::ComposeNew&) -> InvocationAnswer {
            state->queue(AppRequest::ComposeNew{});
            drain_requests();
            return Done{};
          },
          [&](const MailOperation::RefreshCurrentFolder&) -> InvocationAnswer { return Declined{}; },
          [&](const MailOperation::RevealFolder& r) -> InvocationAnswer {
            // A text that parses as the Custom role is not selected as a role. It falls to the
            // document's custom-folder lookup by the same text, and is refused when no such folder
            // exists.
            if (auto role = parse_folder_role(r.folder); role && *role != FolderRole::Custom) {
              state->select_folder(*role, true);
            } else if (document && MailDocument(*document).has_custom_folder(r.folder)) {
              state->select_custom_folder(r.folder, true);
            } else {
              return Refused{"folder no longer exists"};
            }
            drain_requests();
            return Done{};
          },
          [&](const MailOperation::RevealAccount& r) -> InvocationAnswer {
            // The first account whose id matches is chosen.
            for (std::size_t i = 0; i < state->accounts.size(); ++i) {
              if (state->accounts[i].id != r.id) continue;
              state->choose_account(i, true);
              drain_requests();
              return Done{};
            }
            return Refused{"account no longer exists"};
          },
          [&](const MailOperation::RevealMessage&) -> InvocationAnswer {
            // RevealMessage is served only by invoke_with_admission in interactive mode.
            return Refused{"Open message must use the admitted mutable operation path"};
          },
          [&](const MailOperation::InspectMessage& r) -> InvocationAnswer {
            const auto id = parse_id(r.id);
            if (!id) return Refused{std::string(kInvalidMessageId)};
            if (!state->preview_message(*id)) return Refused{std::string(kMessageGone)};
            state->status = "Previewing without changing this message’s read state";
            drain_requests();
            return Done{};
          },
          [&](const MailOperation::Reply& r) { return queue_for(r.id, [](MessageId id) { return AppRequest::Reply{id}; }); },
          [&](const MailOperation::ReplyAll& r) {
            return queue_for(r.id, [](MessageId id) { return AppRequest::ReplyAll{id}; });
          },
          [&](const MailOperation::Forward& r) {
            return queue_for(r.id, [](MessageId id) { return AppRequest::Forward{id}; });
          },
          [&](const MailOperation::RevealDraft&) -> InvocationAnswer {
            if (document == nullptr) return Refused{"the local document is not open"};
            reveal_draft(*document);
            return Done{};
          },
          [&](const MailOperation::SaveAttachment&) -> InvocationAnswer { return Declined{}; },
          [&](const MailOperation::PrepareCalendarInvitation&) -> InvocationAnswer { return Declined{}; },
      },
      operation.value);
}

// Looks in a fixed order: a ready refresh outcome, then a ready save outcome, then cancellation of
// a pending save. It returns nullopt when the token matches none of these, including while an
// outcome is still being produced.
std::optional<actions::InvocationOutcome> MailApp::take_outcome(const actions::InvocationToken& token, bool cancel) {
  if (refresh_outcome && refresh_outcome->token == token) {
    // Clearing the pending refresh here, together with taking refresh_outcome, is what lets
    // invoke_with_outcome stop answering kBusy.
    pending_refresh_invocation.reset();
    auto outcome = std::move(refresh_outcome);
    // Moving out of an optional leaves it engaged with a moved-from value. The explicit reset
    // marks the outcome as taken.
    refresh_outcome.reset();
    return outcome;
  }
  if (save_outcome && save_outcome->token == token) {
    auto outcome = std::move(save_outcome);
    save_outcome.reset();
    return outcome;
  }
  // Only a pending attachment save can be cancelled. A cancel for a refresh token gets nullopt and
  // the refresh keeps running.
  if (cancel && pending_save_invocation && pending_save_invocation->token == token) {
    save_picker.reset();
    save_state.reset();
    pending_save_invocation.reset();
    return actions::InvocationOutcome{token, actions::OutcomeCancelled{"attachment save cancelled"}};
  }
  return std::nullopt;
}

void MailApp::replay_applied_action(const actions::EncodedAction& encoded, qdoc::Document* document) {
  if (encoded.kind != kMailActionKind || document == nullptr) return;
  auto action = decode_mail_action(encoded.payload);
  if (!action) return;
  // Any action alternative with an ids member supplies the affected messages. Others give null, so
  // the document is still reloaded but nothing is replayed to the server.
  const std::vector<std::string>* ids = std::visit(
      [](const auto& a) -> const std::vector<std::string>* {
        if constexpr (requires { a.ids; }) {
          return &a.ids;
        } else {
          return nullptr;
        }
      },
      action->value);
  // The model still shows the messages as they were; the document already holds the change.
  std::vector<MailMessage> before;
  if (ids) {
    // The affected messages are copied before load_or_merge_document, which updates the model to
    // the document's new contents. Ids that are malformed or not loaded are skipped.
    for (const std::string& text : clean_message_ids(*ids)) {
      const auto id = parse_id(text);
      if (const MailMessage* message = id ? state->mailbox.find(*id) : nullptr) before.push_back(*message);
    }
  }
  const std::optional<MessageId> selected = state->selected;
  // This must be computed before the reload, since the selected message may disappear from the
  // model.
  const bool selected_changed =
      selected && std::any_of(before.begin(), before.end(), [&](const MailMessage& m) { return m.id == *selected; });
  load_or_merge_document(document);
  // Another program's change moves the selection only when the selected message left the list.
  if (!before.empty() && (!selected || !state->entry_of(*selected))) state->reset_selection(selected_changed);
  const AccountEntry* account = state->active_entry();
  // Without an active account, the local change stays in the document and no engine command is
  // queued.
  if (account != nullptr) {
    for (MailMessage& old : before) {
      const MailMessage* now = state->mailbox.find(old.id);
      if (now == nullptr) {
        // A message that disappeared is purged on the server only when the action was Purge. Any
        // other disappearance queues nothing.
        if (std::holds_alternative<MailAction::Purge>(action->value))
          state->queue(AppRequest::Engine{EngineCommand::purge_message(account->config, std::move(old))});
      } else if (now->folder != old.folder || now->custom_folder != old.custom_folder) {
        const FolderRole role = now->folder;
        const std::string custom = now->custom_folder;
        state->queue(AppRequest::Engine{EngineCommand::move_message(account->config, std::move(old), role, custom)});
      } else if (now->read != old.read || now->starred != old.starred) {
        // The flags are sent from the reloaded message, so the server receives the document's new
        // read and star values.
        state->queue(AppRequest::Engine{EngineCommand::sync_flags(account->config, *now)});
      }
    }
  }
  // drain_requests passes the queued engine commands on in the same call.
  state->needs_redraw = true;
  drain_requests();
}

}  // namespace vemo::mail
