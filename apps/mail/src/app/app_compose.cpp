// Writing mail from the window: opening the composer (new, reply, reply all, forward, a stored
// draft), carrying out what the composer asks for (send, save draft, discard, close, attach), the
// pending send and the compose format preference.
#include <algorithm>
#include <cctype>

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

// "<random@domain of the account>", the Message-ID every saved version of a new draft carries.
std::string new_draft_message_id(std::string_view account) {
  std::string_view domain = account.substr(account.rfind('@') == std::string_view::npos ? account.size()
                                                                                         : account.rfind('@') + 1);
  const bool plain = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  return "<" + Uuid::v4().to_string() + "@" + (plain ? std::string(domain) : std::string("vemo.invalid")) + ">";
}

}  // namespace

// ---- Opening -------------------------------------------------------------------------------------

void MailApp::compose_new() {
  // A new message is a new draft: saving it must never replace the draft edited before.
  draft_link = {};
  discard_asked.reset();
  composer.open_new();
  layout_dirty = true;
  redraw = true;
}

void MailApp::compose_reply(const MessageId& id, ReplyKind kind) {
  const MailMessage* message = state->mailbox.find(id);
  if (message == nullptr) return;
  const AccountEntry* active = state->active_entry();
  DraftData draft = reply_draft(*message, kind, active ? std::string_view(active->config.email) : std::string_view());
  if (kind == ReplyKind::Forward) forward_attachments(*message, draft);
  draft_link = {};
  discard_asked.reset();
  composer.open_with(draft);
  layout_dirty = true;
  redraw = true;
}

// A forward carries the original's attachments: their bytes are staged like picked files (the
// user can still remove each chip). One that was not delivered with the message, or that the draft
// limits refuse, is named in the status line instead.
void MailApp::forward_attachments(const MailMessage& message, DraftData& draft) {
  std::vector<std::string> left_out;
  auto store = message.attachments.empty() ? Result<AttachmentStore*>(static_cast<AttachmentStore*>(nullptr)) : open_attachment_store();
  for (const AttachmentMeta& a : message.attachments) {
    if (!store || !*store || a.content.empty()) {
      left_out.push_back(a.filename);
      continue;
    }
    auto staged = (*store)->store_bytes(a.content, a.filename);
    if (!staged) {
      left_out.push_back(a.filename);
      continue;
    }
    draft.attachments.push_back(std::move(*staged));
  }
  const std::vector<DraftAttachment> kept = clean_draft_attachments(draft.attachments);
  for (const DraftAttachment& a : draft.attachments)
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) left_out.push_back(a.filename);
  draft.attachments = kept;
  if (left_out.empty()) return;
  std::string names;
  for (const std::string& name : left_out) names += (names.empty() ? "" : ", ") + name;
  state->status = "Not forwarded with this message: " + names;
}

void MailApp::edit_draft(const MessageId& id) {
  const MailMessage* message = state->mailbox.find(id);
  if (message == nullptr) return;
  discard_asked.reset();
  if (document_seen != nullptr) {
    if (auto saved = MailDocument(*document_seen).stored_draft(message_id_text(id))) {
      draft_link = {true, id, saved->message_id};
      composer.open_with(saved->draft);
      layout_dirty = true;
      redraw = true;
      return;
    }
  }
  DraftData draft;
  draft.to = joined(message->to);
  draft.cc = joined(message->cc);
  draft.subject = message->subject == "(no subject)" ? std::string() : message->subject;
  draft.body = message->text_body;
  draft.html_body = message->html_body;
  draft.in_reply_to = message->in_reply_to;
  draft.references = message->references;
  clean_draft_threading(draft);
  for (const AttachmentMeta& a : message->attachments) {
    if (!a.content_key) continue;
    draft.attachments.push_back({*a.content_key, a.filename, a.mime, a.size});
  }
  // A draft from the server keeps its Message-ID, so saving it again replaces its copy there.
  draft_link = {true, id, message->message_id ? message_id_list(*message->message_id, 1) : std::string()};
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
      // A saved draft is deleted only when asked twice; a message never saved just closes.
      if (draft_link.set && discard_asked != draft_link.id) {
        discard_asked = draft_link.id;
        state->status = "Press Discard again to delete this draft";
        break;
      }
      if (draft_link.set) {
        remove_saved_draft(document, draft_link.id, draft_link.message_id);
        draft_link = {};
        state->status = "Draft deleted";
      }
      discard_asked.reset();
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
  // The draft's own record: a draft saved before keeps its key and Message-ID, a new one gets both.
  const AccountEntry* active = state->active_entry();
  const std::string account = active ? active->config.email : std::string();
  std::string message_id = draft_link.set ? draft_link.message_id : std::string();
  if (message_id.empty()) message_id = new_draft_message_id(account);
  const MessageId id = message_id_from_header(message_id);
  MailDocument::StoredDraft record{message_id_text(id), clean_draft(draft), message_id, account, false};
  if (document != nullptr) {
    if (auto saved = MailDocument(*document).save_stored_draft(record); !saved) {
      state->status = "Draft not saved. " + saved.error().message;
      return false;
    }
  }
  if (draft_link.set && draft_link.id != id) state->mailbox.remove(draft_link.id);
  if (draft_message_id && *draft_message_id != id) state->mailbox.remove(*draft_message_id);
  draft_message_id.reset();
  MailMessage shown = draft_message(record.draft, id);
  shown.message_id = message_id;
  state->mailbox.upsert(std::move(shown));
  shown_drafts.insert(id);
  if (document != nullptr) {
    MailDocument(*document).set_folder(message_id_text(id), FolderRole::Drafts);
  }
  draft_link = {true, id, message_id};
  discard_asked.reset();
  if (!account.empty()) post_draft_append(record);
  state->status = "Draft saved to Drafts";
  composer.close();
  save_compose_format();
  return true;
}

// ---- Copies for the server ------------------------------------------------------------------------

namespace {

bool is_append_of(const EngineCommand& command, std::string_view message_id) {
  const auto* append = std::get_if<EngineCommand::AppendMessage>(&command.value);
  return append && append->draft && append->message_id == message_id;
}

}  // namespace

void MailApp::post_draft_append(const MailDocument::StoredDraft& draft) {
  // An older version still waiting after a failure must not follow this one to the server.
  std::erase_if(replays_waiting, [&](const Replay& r) { return is_append_of(r.command, draft.message_id); });
  const AccountEntry* account = state->account_for(draft.account);
  if (account == nullptr) return;
  EngineCommand command = EngineCommand::append_draft(account->config, draft.draft, draft.message_id);
  if (state->address_mailboxes(command)) send_command(std::move(command));
}

void MailApp::post_pending_drafts(qdoc::Document* document, const std::string& email) {
  if (document == nullptr) return;
  for (const MailDocument::StoredDraft& draft : MailDocument(*document).stored_drafts()) {
    if (draft.stored || draft.account != email) continue;
    const bool queued =
        std::any_of(replays_in_flight.begin(), replays_in_flight.end(),
                    [&](const auto& r) { return is_append_of(r.second.command, draft.message_id); }) ||
        std::any_of(replays_waiting.begin(), replays_waiting.end(),
                    [&](const Replay& r) { return is_append_of(r.command, draft.message_id); });
    if (!queued) post_draft_append(draft);
  }
}

void MailApp::draft_stored(qdoc::Document* document, const EngineCommand::AppendMessage& append) {
  if (document == nullptr || !append.draft) return;
  MailDocument doc(*document);
  const MessageId id = message_id_from_header(append.message_id);
  auto record = doc.stored_draft(message_id_text(id));
  if (!record) {
    // Sent or discarded while it was on its way: the copy just stored goes too.
    remove_saved_draft(document, id, append.message_id);
    return;
  }
  if (record->draft == *append.draft) doc.mark_draft_stored(record->key);
}

void MailApp::remove_saved_draft(qdoc::Document* document, const MessageId& id, const std::string& message_id) {
  bool on_server = false;
  std::string subject = "(no subject)";
  if (const MailMessage* shown = state->mailbox.find(id)) {
    on_server = shown->uid != 0;
    subject = shown->subject;
  }
  if (document != nullptr) {
    MailDocument doc(*document);
    if (auto record = doc.stored_draft(message_id_text(id))) on_server = on_server || record->stored;
    doc.remove_stored_draft(message_id_text(id));
  }
  std::erase_if(replays_waiting, [&](const Replay& r) { return is_append_of(r.command, message_id); });
  on_server = on_server || std::any_of(replays_in_flight.begin(), replays_in_flight.end(), [&](const auto& r) {
                return is_append_of(r.second.command, message_id);
              });
  state->mailbox.remove(id);
  shown_drafts.erase(id);
  const AccountEntry* active = state->active_entry();
  if (!on_server || message_id.empty() || active == nullptr) return;
  // The server's copy is found by its Message-ID and deleted after any append still on its way
  // (both go on the account's replay lane, in order).
  MailMessage copy;
  copy.id = id;
  copy.message_id = message_id;
  copy.folder = FolderRole::Drafts;
  copy.subject = std::move(subject);
  EngineCommand command = EngineCommand::purge_message(active->config, std::move(copy));
  if (state->address_mailboxes(command)) send_command(std::move(command));
}

void MailApp::keep_sent_copy(qdoc::Document* document, const std::string& email, const EngineEvent::MessageSent& sent,
                             const std::string& subject) {
  if (!sent.copy_error.empty()) {
    state->status = "Delivered (" + std::to_string(sent.size) + " bytes), but no copy could be kept for Sent: " +
                    sent.copy_error;
    return;
  }
  // Empty: the provider files sent mail itself.
  if (sent.copy_key.empty() || email.empty()) return;
  if (document != nullptr) {
    MailDocument::PendingAppend append{sent.copy_key, email, FolderRole::Sent, sent.copy_key, sent.message_id, subject};
    if (auto recorded = MailDocument(*document).add_pending_append(append); !recorded)
      state->status = "Delivered (" + std::to_string(sent.size) + " bytes), but its copy for Sent is kept only until "
                      "Mail closes: " + recorded.error().message;
  }
  post_append(email, FolderRole::Sent, sent.copy_key, sent.message_id, subject);
}

void MailApp::post_pending_appends(qdoc::Document* document, const std::string& email) {
  if (document == nullptr) return;
  for (MailDocument::PendingAppend& append : MailDocument(*document).pending_appends()) {
    if (append.account != email || appends_posted.contains(append.content)) continue;
    post_append(email, append.folder, std::move(append.content), std::move(append.message_id),
                std::move(append.subject));
  }
}

bool MailApp::post_append(const std::string& email, FolderRole folder, std::string content_key, std::string message_id,
                          std::string subject) {
  const AccountEntry* account = state->account_for(email);
  if (account == nullptr) return false;
  EngineCommand command = EngineCommand::append_message(account->config, folder, content_key, std::move(message_id));
  std::get<EngineCommand::AppendMessage>(command.value).subject = std::move(subject);
  if (!state->address_mailboxes(command) || !send_command(std::move(command))) return false;
  appends_posted.insert(std::move(content_key));
  return true;
}

void MailApp::append_stored(qdoc::Document* document, const EngineCommand::AppendMessage& append) {
  if (document != nullptr) MailDocument(*document).remove_pending_append(append.content_key);
  appends_posted.erase(append.content_key);
}

}  // namespace vemo::mail
