// Writing mail from the window: opening the composer (new, reply, reply all, forward, a stored
// draft), carrying out what the composer asks for (send, save draft, discard, close, attach), the
// pending send and the compose format preference.
#include "actions/action_host.hpp"
#include "actions/encoded_action.hpp"
#include "actions/mail_action.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"
#include "send/address_syntax.hpp"
#include "send/message_builder.hpp"

namespace vemo::mail {

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

std::string joined(const std::vector<MailAddress>& list) {
  std::string out;
  for (const MailAddress& a : list) {
    if (!out.empty()) out += ", ";
    out += written_address(a);
  }
  return out;
}

// The first recipient that can never be delivered, so a typo is not silently left out of the
// message (the builder drops what fails the syntax check).
std::optional<std::string> undeliverable(const DraftData& draft) {
  for (const std::string* list : {&draft.to, &draft.cc, &draft.bcc}) {
    for (const AddressEntry& entry : parse_address_list(*list)) {
      if (!is_valid_address(entry.address)) return entry.address;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Opening -------------------------------------------------------------------------------------

void MailApp::compose_new() {
  composer.open_new();
  layout_dirty = true;
  redraw = true;
}

void MailApp::compose_reply(const MessageId& id, ReplyKind kind) {
  const MailMessage* message = state->mailbox.find(id);
  if (message == nullptr) return;
  const AccountEntry* active = state->active_entry();
  composer.open_with(reply_draft(*message, kind, active ? std::string_view(active->config.email) : std::string_view()));
  layout_dirty = true;
  redraw = true;
}

void MailApp::edit_draft(const MessageId& id) {
  const MailMessage* message = state->mailbox.find(id);
  if (message == nullptr) return;
  DraftData draft;
  draft.to = joined(message->to);
  draft.cc = joined(message->cc);
  draft.subject = message->subject == "(no subject)" ? std::string() : message->subject;
  draft.body = message->text_body;
  draft.html_body = message->html_body;
  for (const AttachmentMeta& a : message->attachments) {
    if (!a.content_key) continue;
    draft.attachments.push_back({*a.content_key, a.filename, a.mime, a.size});
  }
  draft_link = {true, id};
  composer.open_with(draft);
  layout_dirty = true;
  redraw = true;
}

void MailApp::reveal_draft(qdoc::Document& document) {
  composer.open_with(MailDocument(document).load_draft());
  draft_link = {};
  layout_dirty = true;
  redraw = true;
  state->needs_redraw = true;
}

// ---- Outcomes ------------------------------------------------------------------------------------

void MailApp::composer_outcome(ComposerOutcome outcome, qdoc::Document* document) {
  switch (outcome) {
    case ComposerOutcome::None:
    case ComposerOutcome::Redraw:
      break;
    case ComposerOutcome::Send:
      send_composed();
      break;
    case ComposerOutcome::SaveDraft:
      save_composed_draft(document);
      break;
    case ComposerOutcome::Discard:
      composer.close();
      break;
    case ComposerOutcome::Close:
      // Escape is one stray key away from everything typed: a composer with content is kept as
      // the draft before it closes. Only Discard throws the content away.
      if (composer.has_content()) {
        save_composed_draft(document);
      } else {
        composer.close();
      }
      break;
    case ComposerOutcome::Attach:
      start_attach();
      break;
  }
  save_compose_format();
  layout_dirty = layout_dirty || outcome != ComposerOutcome::None;
  redraw = true;
  state->needs_redraw = true;
}

void MailApp::save_compose_format() {
  const ComposeFormat format = composer.format();
  if (format == compose_format) return;
  const std::optional<std::filesystem::path> directory = storage.directory();
  if (!directory) {
    compose_format = format;
    return;
  }
  auto saved = save_local_preferences(*directory, LocalPreferences::for_plain_text(format == ComposeFormat::Text));
  if (!saved) {
    state->status = saved.error().message;
    return;
  }
  compose_format = format;
}

void MailApp::send_composed() {
  save_compose_format();
  redraw = true;
  state->needs_redraw = true;
  if (pending_send) {
    state->status = "Message is still sending\u2026";
    return;
  }
  DraftData draft = composer.content();
  const AccountEntry* active = state->active_entry();
  if (active == nullptr || blank(active->config.email)) {
    state->status = "Add a sending account before sending this message";
    return;
  }
  if (!engine) {
    state->status = "Sending is unavailable in this offline preview; save a draft instead";
    return;
  }
  if (blank(draft.to) && blank(draft.cc) && blank(draft.bcc)) {
    state->status = "Send failed: add at least one recipient";
    return;
  }
  if (std::optional<std::string> address = undeliverable(draft)) {
    state->status = "Send failed: \u201c" + *address + "\u201d is not a valid email address";
    return;
  }
  // The check builds the message without reading attachment bytes: up to 128 MiB must not be
  // read on the UI thread. The engine reads and verifies them when it sends.
  const AttachmentLoader unread = [](const std::string&) -> Result<std::string> { return std::string(); };
  auto built = build_message(sender_mailbox(active->config), draft, unread);
  if (!built) {
    state->status = "Send failed: " + built.error().message;
    return;
  }

  MailMessage copy = draft_message(draft, Uuid::v4());
  copy.subject = draft.subject;
  copy.folder = FolderRole::Sent;
  if (!active->config.display_name.empty()) copy.sender.name = active->config.display_name;
  const StoredDraftLink link = draft_link;
  if (auto id = send_command(EngineCommand::send_message(active->config, std::move(draft)))) {
    pending_send = PendingSend{*id, std::move(copy), link, std::nullopt, std::nullopt};
    state->status = "Sending\u2026";
  }
}

bool MailApp::save_composed_draft(qdoc::Document* document) {
  redraw = true;
  state->needs_redraw = true;
  const DraftData draft = composer.content();
  if (!draft_within_limits(draft)) {
    // The draft store keeps bounded texts; cutting this one would lose what was written.
    state->status = "This message is too long to keep as a draft; shorten it or send it";
    return false;
  }
  if (document != nullptr) {
    const actions::ActionContext context{std::string(kMailActionId), std::string(kMailDisplayName)};
    auto recorded = actions::action_host::ActionHost::dispatch_with_context(
        *document, context,
        actions::EncodedAction{std::string(kMailActionKind), encode_mail_action(MailAction{MailAction::SaveDraft{draft}})});
    if (!recorded) {
      // The composer stays open with everything in it, so nothing is lost and Save draft can be
      // pressed again.
      state->status = "Draft not saved. " + recorded.error().message;
      return false;
    }
  }
  const MessageId id = draft_link.set ? draft_link.id : Uuid::v4();
  if (draft_message_id && *draft_message_id != id) state->mailbox.remove(*draft_message_id);
  state->mailbox.upsert(draft_message(clean_draft(draft), id));
  if (document != nullptr) {
    MailDocument(*document).set_folder(message_id_text(id), FolderRole::Drafts);
  }
  draft_link = {true, id};
  draft_message_id = id;
  state->status = "Draft saved to Drafts";
  composer.close();
  save_compose_format();
  return true;
}

}  // namespace vemo::mail
