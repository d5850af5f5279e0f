// Attachments through the file portal: saving a received attachment to a file the user picks, and
// attaching a picked file to the draft in the composer. The dialogs run on the portal's named
// threads; their answers are collected in sync without waiting.
#include "app/mail_app.hpp"
#include "compose/attachment_files.hpp"
#include "core/mail_state.hpp"

namespace vemo::mail {

namespace {

constexpr std::string_view kDraftLimits = "Attachment is invalid, duplicated, or exceeds Mail's draft limits";

}  // namespace

// Opens the store once and reuses it afterwards. Config-root storage with no override uses the
// default store. Any other storage that has a directory keeps its blobs in that directory's
// "blobs" subfolder. With no directory at all, it fails.
Result<AttachmentStore*> MailApp::open_attachment_store() {
  if (attachment_store) return &*attachment_store;
  if (storage.choice == StorageChoice::ConfigRoot && !storage.config_root_override) {
    auto opened = AttachmentStore::open_default();
    if (!opened) return fail(opened.error());
    attachment_store.emplace(std::move(*opened));
  } else if (auto dir = storage.directory()) {
    attachment_store.emplace(qdoc::BlobStore(*dir / "blobs"));
  } else {
    return fail("attachment storage is unavailable in this preview");
  }
  return &*attachment_store;
}

// A save counts as running from the moment the picker is sent until its outcome is collected. That
// holds while save_outcome still has a value, even after the picker and save_state are cleared.
bool MailApp::save_in_progress() const {
  return save_picker.has_value() || save_state.has_value() || pending_save_invocation.has_value() ||
         save_outcome.has_value();
}

// Returns a message to show when the save can't start, and nullopt once the picker is on its way.
// Works on a copy of the attachment, so the mailbox entry never receives the loaded bytes.
std::optional<std::string> MailApp::start_save_attachment(const MessageId& id, std::size_t index) {
  if (save_in_progress()) return std::string("another attachment save is already in progress");
  const MailMessage* message = state->mailbox.find(id);
  if (message == nullptr || index >= message->attachments.size()) return std::string("attachment is no longer loaded");
  AttachmentMeta attachment = message->attachments[index];
  // A large attachment was kept in the blob store as it was fetched.
  if (attachment.has_content && attachment.content.empty() && attachment.content_key) {
    if (attachment.size > kMaxAttachmentBytes)
      return attachment.filename + " is too large to save here; open it in Files instead";
    auto store = open_attachment_store();
    if (!store) return store.error().message;
    auto bytes = (*store)->load_bytes({*attachment.content_key, attachment.filename, attachment.mime, attachment.size});
    if (!bytes) return bytes.error().message;
    attachment.content = std::move(*bytes);
  }
  if (!attachment.has_content || attachment.content.empty()) return std::string("attachment content is not downloaded yet");
  if (attachment.content.size() > kMaxAttachmentBytes)
    return attachment.filename + " is too large to save here; open it in Files instead";
  // Bytes read from the store or held in memory must match the recorded size exactly. Otherwise
  // the save is refused rather than writing a file that differs from what the message reported.
  if (attachment.content.size() != attachment.size)
    return std::string("attachment metadata no longer matches its downloaded content");
  save_state = AttachmentSave{std::move(attachment), id, index};
  save_picker = ui::PickRequest::save("Save attachment", "Save", suggested_file_name(attachment.filename))
                    .thread_name("mail-portal-save-attachment")
                    .filter(ui::FileFilter::all_files())
                    .send();
  state->status = "Choose where to save the attachment";
  state->needs_redraw = true;
  return std::nullopt;
}

// Polled repeatedly. While the picker has no answer, nothing changes. The first answer clears the
// picker and save_state together, so a later poll can't act on the same save twice.
void MailApp::collect_save_answer() {
  if (!save_picker) return;
  TryRecv<ui::SavePick> answer = save_picker->try_recv();
  if (answer.status == RecvStatus::empty) return;
  save_picker.reset();
  std::optional<AttachmentSave> saving = std::move(save_state);
  save_state.reset();
  std::string text;
  std::optional<std::string> resource;
  bool success = false;
  bool cancelled = false;
  // A closed channel or an empty value counts as a failure rather than a cancellation, so any
  // waiting invocation receives OutcomeFailed.
  if (answer.status == RecvStatus::closed || !answer.value) {
    text = "Attachment save picker stopped unexpectedly";
  } else if (std::holds_alternative<ui::PickCancelled>(*answer.value)) {
    cancelled = true;
    text = "Attachment save cancelled";
  } else if (const auto* error = std::get_if<Error>(&*answer.value)) {
    text = "Attachment save unavailable: " + error->message;
  } else {
    if (!saving) return;
    const auto& destination = std::get<std::filesystem::path>(*answer.value);
    const std::string_view content(reinterpret_cast<const char*>(saving->attachment.content.data()),
                                   saving->attachment.content.size());
    const std::optional<std::string> reason = write_attachment_file(destination, content);
    // Names the saved attachment by message and position. For example, index 2 of a message ends
    // in ":2".
    resource = "mail.attachment:" + message_id_text(saving->message) + ":" + std::to_string(saving->index);
    success = !reason;
    text = success ? "Saved " + saving->attachment.filename + " to " + destination.string()
                   : "Couldn\u2019t save " + saving->attachment.filename + ": " + *reason;
  }
  state->status = text;
  // An outcome is recorded only when an invocation is waiting. It starts as a bare success. It
  // becomes cancelled, failed (carrying the status text), or success with the resource.
  if (pending_save_invocation) {
    actions::InvocationOutcome outcome{pending_save_invocation->token, actions::OutcomeSucceeded{}};
    if (cancelled) {
      outcome.result = actions::OutcomeCancelled{"attachment save cancelled"};
    } else if (!success) {
      outcome.result = actions::OutcomeFailed{"mail.attachment_save_failed", text};
    } else if (resource) {
      outcome.result = actions::OutcomeSucceeded{{*resource}};
    }
    save_outcome = std::move(outcome);
    pending_save_invocation.reset();
  }
  state->needs_redraw = true;
}

// Only one open picker at a time. A second request just reports that one is already open.
void MailApp::start_attach() {
  if (attach_picker) {
    state->status = "Attachment picker is already open";
    return;
  }
  attach_picker = ui::PickRequest::open("Attach file", "Attach")
                      .thread_name("mail-portal-stage-attachment")
                      .filter(ui::FileFilter::all_files())
                      .send_open_file();
  state->status = "Choose a file to attach";
}

// Polled like the save answer. It returns untouched until the picker answers, then always clears
// it so another file can be picked.
void MailApp::collect_attach_answer() {
  if (!attach_picker) return;
  TryRecv<ui::OpenPick> answer = attach_picker->try_recv();
  if (answer.status == RecvStatus::empty) return;
  attach_picker.reset();
  state->needs_redraw = true;
  if (answer.status == RecvStatus::closed || !answer.value) {
    state->status = "Attachment picker disconnected before selecting a file";
    return;
  }
  if (std::holds_alternative<ui::PickCancelled>(*answer.value)) {
    state->status = "Attachment selection cancelled";
    return;
  }
  if (const auto* error = std::get_if<Error>(&*answer.value)) {
    state->status = "Couldn\u2019t open attachment picker: " + error->message;
    return;
  }
  ui::OpenedFile& picked = std::get<ui::OpenedFile>(*answer.value);
  // The display name is read before the picked file is moved into a handle, since it is needed for
  // every later status message.
  const std::string name = picked.display_name();
  ui::FileHandle file = std::move(picked).into_file();
  // The composer may have closed while the dialog was open. In that case the file is not staged at
  // all.
  if (!composer.is_open()) {
    state->status = "Attachment selection cancelled because the composer was closed";
    return;
  }
  auto store = open_attachment_store();
  // A store that can't be opened is turned into a staging error, so both failures reach the same
  // status message below.
  Result<DraftAttachment> staged = store ? (*store)->stage_descriptor(file.fd(), name) : Result<DraftAttachment>(fail(store.error()));
  file.close();
  if (!staged) {
    state->status = "Couldn\u2019t attach " + name + ": " + staged.error().message;
    return;
  }
  std::vector<DraftAttachment> appended = composer.attachments();
  appended.push_back(std::move(*staged));
  // The new attachment is added to the existing ones before cleaning, so duplicates and the total
  // size are judged together. If cleaning drops any entry (for example, four in and three out),
  // the composer keeps its previous attachments unchanged.
  std::vector<DraftAttachment> cleaned = clean_draft_attachments(appended);
  if (cleaned.size() != appended.size()) {
    state->status = "Couldn\u2019t attach " + name + ": " + std::string(kDraftLimits);
    return;
  }
  composer.set_attachments(std::move(cleaned));
  // The list of attachment chips changed, so the composer's layout must be recomputed.
  layout_dirty = true;
  state->status = "Attached " + name;
}

}  // namespace vemo::mail
