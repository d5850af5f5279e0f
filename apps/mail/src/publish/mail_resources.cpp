// Building the published resource tree from the window's state (see mail_resources.hpp).
#include "publish/mail_resources.hpp"

#include <unordered_map>

#include "actions/mail_action.hpp"
#include "base/uuid.hpp"
#include "core/mail_state.hpp"
#include "desktop/format.hpp"
#include "doc/invitation.hpp"

namespace vemo::mail {

namespace {

using actions::ActionArgs;
using actions::ActionContract;
using actions::ActionParam;
using actions::ActionSpec;
using actions::EncodedAction;
using actions::Resource;

// Stands in as the label for a message with an empty subject, and for a thread whose first
// message's subject comes out empty from thread_subject (or that has no messages).
constexpr std::string_view kNoSubject = "(no subject)";
// Only ASCII whitespace is stripped by trimmed; a non-breaking or other Unicode space stays part
// of the text.
constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

// Returns a view into the caller's buffer, so the result must not outlive the text it came from.
// An all-whitespace or empty text gives an empty view. Example: "  Work\n" has first = 2 and last
// non-space at 5, so the length is 5 - 2 + 1 = 4, giving "Work".
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot return npos here because at least one non-whitespace byte was found
  // above.
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// U+0000–U+001F, U+007F and, in UTF-8, U+0080–U+009F (C2 80 … C2 9F).
bool has_control(std::string_view text) {
  // Works byte by byte and does not validate UTF-8 as a whole. A lone 0xC2 as the final byte is
  // not reported.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Only the two-byte encoding of the C1 range is recognised. For example, the bytes C2 85
    // return true, and C2 A0 does not.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Wraps a MailAction value as a payload tagged with kMailActionKind, which is how handlers in this
// file hand back state changes.
EncodedAction mail_action(MailAction::Value value) {
  return {std::string(kMailActionKind), encode_mail_action(MailAction{std::move(value)})};
}

// Same as mail_action, but tagged with kMailOperationKind for the MailOperation requests (open,
// reply, save and the like).
EncodedAction mail_operation(MailOperation::Value value) {
  return {std::string(kMailOperationKind), encode_mail_operation(MailOperation{std::move(value)})};
}

// An action without parameters that always produces the same thing.
ActionSpec producing(std::string name, std::string label, EncodedAction encoded) {
  // The encoded value is moved into the handler once. Every invocation then returns a copy of it
  // and ignores the arguments.
  return ActionSpec(std::move(name), std::move(label))
      .with_handler([encoded = std::move(encoded)](const ActionArgs&) -> Result<EncodedAction> { return encoded; });
}

// A bulk action over "ids": the ids are cleaned here too, the schema is not relied on.
template <class Make>
ActionSpec bulk(std::string name, std::string label, std::string description, Make make) {
  return ActionSpec(std::move(name), std::move(label))
      .with_input_summary("message ids…")
      .with_param(ActionParam("ids", std::move(description))
                      .with_schema(std::string(kMessageIdsSchema))
                      .with_input_summary("message ids…"))
      .with_handler([make](const ActionArgs& args) -> Result<EncodedAction> {
        // A missing or non-array "ids" fails with the argument reader's own message.
        auto ids = args.array("ids");
        if (!ids) return fail("vemo.invalid_arguments", ids.error().message);
        std::vector<std::string> cleaned = clean_message_ids(*ids);
        // Cleaning can leave nothing even when the schema accepted the input, and such a call is
        // refused rather than encoding an empty bulk action.
        if (cleaned.empty()) return fail("vemo.invalid_arguments", "no usable message id was given");
        // make turns the cleaned ids into the MailAction value that the action stands for.
        return mail_action(make(std::move(cleaned)));
      });
}

// Shared by "new-folder" and "rename" so both present the same parameter name and input summary.
ActionParam name_param() {
  return ActionParam("name", "Name").with_input_summary("folder name…");
}

// The mailbox root holds the same set of actions in every state. Only the refresh and invitation
// contracts change, and they become unavailable when extras.connected is false.
Resource mailbox_root(const PublishedExtras& extras) {
  Resource mailbox(std::string(kMailboxAddress), "mail.mailbox", "Mailbox");
  mailbox.with_action(producing("compose", "Compose message", mail_operation(MailOperation::ComposeNew{})));
  // Folders are named here by the text keys "archive" and "trash", not by FolderRole values.
  mailbox.with_action(bulk("archive-messages", "Archive messages", "Stable ids of loaded messages to archive together",
                           [](std::vector<std::string> ids) { return MailAction::Move{std::move(ids), "archive"}; }));
  mailbox.with_action(bulk("move-messages-to-trash", "Move messages to Trash",
                           "Stable ids of loaded messages to move to Trash together",
                           [](std::vector<std::string> ids) { return MailAction::Move{std::move(ids), "trash"}; }));
  mailbox.with_action(bulk("mark-messages-read", "Mark messages read", "Stable ids of loaded messages to mark read together",
                           [](std::vector<std::string> ids) { return MailAction::SetRead{std::move(ids), true}; }));
  mailbox.with_action(bulk("mark-messages-unread", "Mark messages unread",
                           "Stable ids of loaded messages to mark unread together",
                           [](std::vector<std::string> ids) { return MailAction::SetRead{std::move(ids), false}; }));
  // Of the bulk actions, only permanent deletion is marked destructive.
  mailbox.with_action(bulk("purge-trashed-messages", "Delete trashed messages permanently",
                           "Stable ids of messages already in Trash to delete permanently",
                           [](std::vector<std::string> ids) { return MailAction::Purge{std::move(ids)}; })
                          .destructive());

  // When offline, refresh is still published but carries an "account_offline" reason, so it is
  // listed and not runnable.
  ActionContract refresh_contract;
  refresh_contract.with_effects({"network", "mail"});
  if (!extras.connected) refresh_contract.unavailable_because("account_offline", "No connected mail account is available");
  mailbox.with_action(producing("refresh", "Refresh current folder", mail_operation(MailOperation::RefreshCurrentFolder{}))
                          .with_contract(std::move(refresh_contract)));

  mailbox.with_action(ActionSpec("new-folder", "New folder")
                          .with_input_summary("folder name…")
                          .with_param(name_param())
                          .with_handler([](const ActionArgs& args) -> Result<EncodedAction> {
                            auto name = args.text("name");
                            if (!name) return fail("vemo.invalid_arguments", name.error().message);
                            std::string clean(trimmed(*name));
                            if (clean.empty()) return fail("vemo.invalid_arguments", "the folder name is empty");
                            // A fresh random id is made on each call, so two calls with the same
                            // name encode two distinct CreateFolder actions.
                            return mail_action(MailAction::CreateFolder{Uuid::v4().to_string(), std::move(clean)});
                          }));

  // The invitation action declares that it touches the draft resource and carries a sensitive
  // privacy class. It is unavailable without a connected account.
  ActionContract invitation_contract;
  invitation_contract.touches({"mail.draft"})
      .with_tags({"mail", "calendar", "invitation"})
      .with_privacy("device-local-sensitive");
  if (!extras.connected) {
    invitation_contract.unavailable_because("account_offline", "Connect a Mail account before preparing an invitation");
  }
  mailbox.with_action(
      ActionSpec("prepare-calendar-invitation", "Prepare calendar invitation")
          .with_input_summary("recipient, subject and calendar payload")
          .with_param(ActionParam("to", "Invitation recipient"))
          .with_param(ActionParam("subject", "Invitation subject"))
          .with_param(ActionParam("body", "Plain-text invitation message"))
          .with_param(ActionParam("calendar_ics", "Bounded text/calendar METHOD:REQUEST payload"))
          .with_contract(std::move(invitation_contract))
          .with_handler([](const ActionArgs& args) -> Result<EncodedAction> {
            // All four texts are read before any check. The first failure in the order to,
            // subject, body, calendar_ics is the one reported.
            auto to = args.text("to");
            auto subject = args.text("subject");
            auto body = args.text("body");
            auto ics = args.text("calendar_ics");
            for (const auto* text : {&to, &subject, &body, &ics})
              if (!*text) return fail("vemo.invalid_arguments", text->error().message);
            // The texts go into the operation exactly as given, untrimmed. In this file, only
            // invitation_draft trims them.
            if (auto refusal = check_invitation_texts(*to, *subject, *body, *ics))
              return fail("vemo.invalid_arguments", std::string(*refusal));
            return mail_operation(MailOperation::PrepareCalendarInvitation{*to, *subject, *body, *ics});
          }));
  return mailbox;
}

// The address is "mail.attachment:<message id>:<index>", the same form resolve_mail_resource
// parses back. index must be below summary.attachments.size(), because it is used without a check.
Resource attachment_resource(const MailMessage& message, const MessageSummary& summary, std::size_t index) {
  const AttachmentSummary& attachment = summary.attachments[index];
  const std::string id = message_id_text(message.id);
  Resource resource("mail.attachment:" + id + ":" + std::to_string(index), "mail.attachment",
                    attachment.filename + " · " + ui::format::bytes(attachment.size));
  ActionContract contract;
  contract.with_effects({"mail", "attachment", "file-save"});
  // An attachment not yet downloaded keeps its save action but marks it unavailable with the
  // "not_downloaded" reason.
  if (!attachment.available) contract.unavailable_because("not_downloaded", "Attachment content is not downloaded yet");
  resource.with_action(producing("file-save", "Save attachment",
                                 mail_operation(MailOperation::SaveAttachment{id, static_cast<std::uint64_t>(index)}))
                           .with_contract(std::move(contract)));
  return resource;
}

// The labels and toggles reflect the message as it is when the resource is built. For a read
// message, "read" is labelled "Mark unread" and encodes SetRead{ids, false}.
Resource message_resource(const MailboxModel& mailbox, const MailMessage& message) {
  const std::string id = message_id_text(message.id);
  // A one-element list, because the message actions reuse the bulk-shaped MailAction values.
  const std::vector<std::string> ids{id};
  std::string label = message.subject.empty() ? std::string(kNoSubject) : message.subject;
  if (message.starred) label = "★ " + label;
  Resource resource("mail.message:" + id, "mail.message", std::move(label));
  resource.with_action(producing("open", "Open message", mail_operation(MailOperation::RevealMessage{id})));
  resource.with_action(producing("inspect", "Preview without marking read", mail_operation(MailOperation::InspectMessage{id})));
  resource.with_action(producing("reply", "Reply", mail_operation(MailOperation::Reply{id})));
  resource.with_action(producing("reply-all", "Reply all", mail_operation(MailOperation::ReplyAll{id})));
  resource.with_action(producing("forward", "Forward", mail_operation(MailOperation::Forward{id})));
  // The target value is fixed at build time. If the message changes before the action runs, the
  // action still sets the captured value.
  resource.with_action(producing("read", message.read ? "Mark unread" : "Mark read",
                                 mail_action(MailAction::SetRead{ids, !message.read})));
  resource.with_action(producing("star", message.starred ? "Unstar" : "Star",
                                 mail_action(MailAction::SetStarred{ids, !message.starred})));
  resource.with_action(producing("archive", "Archive", mail_action(MailAction::Move{ids, "archive"})));
  // Both branches publish the name "delete". Inside Trash it purges permanently and is
  // destructive; elsewhere it only moves the message to "trash".
  if (message.folder == FolderRole::Trash) {
    resource.with_action(producing("delete", "Delete permanently", mail_action(MailAction::Purge{ids})).destructive());
  } else {
    resource.with_action(producing("delete", "Delete", mail_action(MailAction::Move{ids, "trash"})));
  }
  // The label text is passed on as given. Unlike folder names, it is neither trimmed nor checked
  // for emptiness here.
  resource.with_action(ActionSpec("add-label", "Add label…")
                           .with_param(ActionParam("label", "Label"))
                           .with_handler([ids](const ActionArgs& args) -> Result<EncodedAction> {
                             auto label = args.text("label");
                             if (!label) return fail("vemo.invalid_arguments", label.error().message);
                             return mail_action(MailAction::AddLabel{ids, *label});
                           }));
  // Each existing label gets its own removal action, named by appending the label text unchanged.
  // For example, the label "work" gives "remove-label-work".
  for (const std::string& label : message.labels) {
    resource.with_action(producing("remove-label-" + label, "Remove label “" + label + "”",
                                   mail_action(MailAction::RemoveLabel{ids, label})));
  }
  // The message-level save takes an optional index that defaults to 0, the first attachment. Its
  // schema bounds the index to the 32-bit unsigned range.
  if (!message.attachments.empty()) {
    resource.with_action(
        ActionSpec("save", "Save attachment")
            .with_param(ActionParam("index", "Position of the attachment in the message, from 0")
                            .optional()
                            .with_schema(R"({"type":"integer","minimum":0,"maximum":4294967295})"))
            .with_handler([id](const ActionArgs& args) -> Result<EncodedAction> {
              std::uint64_t index = 0;
              if (args.has("index")) {
                auto read = args.unsigned_integer("index");
                if (!read) return fail("vemo.invalid_arguments", read.error().message);
                index = *read;
              }
              return mail_operation(MailOperation::SaveAttachment{id, index});
            }));
    // The attachment children are built from the mailbox summary, so their count and indexes
    // follow summary.attachments, not message.attachments.
    const MessageSummary summary = mailbox.summary(message);
    for (std::size_t i = 0; i < summary.attachments.size(); ++i)
      resource.with_child(attachment_resource(message, summary, i));
  }
  return resource;
}

// Thread addresses name a custom folder by its id and a built-in folder by its role key.
std::string folder_key(FolderRole role, std::string_view custom) {
  return role == FolderRole::Custom ? std::string(custom) : std::string(folder_role_key(role));
}

// The address is "mail.thread:<folder key>:<thread key>". The label is derived from the first
// message's subject, and the children keep the order of messages.
Resource thread_resource(const MailboxModel& mailbox, std::string_view folder, const std::string& thread_key,
                         const std::vector<const MailMessage*>& messages) {
  std::string label = messages.empty() ? std::string() : thread_subject(messages.front()->subject);
  if (label.empty()) label = kNoSubject;
  Resource thread("mail.thread:" + std::string(folder) + ":" + thread_key, "mail.thread", std::move(label));
  for (const MailMessage* message : messages) thread.with_child(message_resource(mailbox, *message));
  return thread;
}

// The current folder's threads over the first messages of its listing, newest first, grouped
// from the last of them back to the first.
void add_threads(Resource& folder, const MailState& state) {
  const MailboxModel& mailbox = state.mailbox;
  const auto listing = mailbox.list_folder(state.current_folder, state.current_custom);
  // At most kPublishedListingMessages (100) listed messages are considered. Later ones appear in
  // no published thread.
  const std::size_t n = std::min(listing.size(), kPublishedListingMessages);
  if (n == 0) return;
  std::unordered_map<MessageId, const std::string*> key_of;
  key_of.reserve(n);
  // nullptr marks a listed message whose thread has not been found yet.
  for (std::size_t i = 0; i < n; ++i) key_of.emplace(listing[i]->id, nullptr);
  std::size_t found = 0;
  for (const MailThread& thread : mailbox.threads(state.current_folder, state.current_custom)) {
    for (const MessageId& id : thread.ids) {
      auto it = key_of.find(id);
      // When an id appears in more than one thread, the first thread returned keeps it.
      if (it != key_of.end() && it->second == nullptr) {
        it->second = &thread.key;
        ++found;
      }
    }
    // The scan stops once every listed id has a thread. This is only checked after a whole thread
    // has been processed.
    if (found == n) break;
  }
  std::vector<std::pair<const std::string*, std::vector<const MailMessage*>>> groups;
  std::unordered_map<const std::string*, std::size_t> group_of;
  // Counting down with i-- > 0 visits n-1 to 0 without unsigned wrap-around. With listing [A1, B1,
  // A2], where A1 and A2 share a thread, the groups come out as A [A2, A1] and then B [B1].
  for (std::size_t i = n; i-- > 0;) {
    const std::string* key = key_of[listing[i]->id];
    // Listed messages that belong to no thread of the folder are left out of the tree.
    if (key == nullptr) continue;
    // Groups are keyed by the pointer, not the text, and groups.size() before insertion becomes
    // the new group's slot.
    auto [it, added] = group_of.emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    groups[it->second].second.push_back(listing[i]);
  }
  const std::string folder_text = folder_key(state.current_folder, state.current_custom);
  for (const auto& [key, messages] : groups) folder.with_child(thread_resource(mailbox, folder_text, *key, messages));
}

// Every folder can be opened. Only custom folders (custom == true) also get rename and the
// destructive delete, addressed by the key captured here.
Resource folder_resource(std::string key, std::string label, bool custom) {
  Resource folder("mail.folder:" + key, "mail.folder", std::move(label));
  folder.with_action(producing("open", "Open folder", mail_operation(MailOperation::RevealFolder{key})));
  if (custom) {
    folder.with_action(ActionSpec("rename", "Rename folder")
                           .with_input_summary("folder name…")
                           .with_param(name_param())
                           .with_handler([key](const ActionArgs& args) -> Result<EncodedAction> {
                             auto name = args.text("name");
                             if (!name) return fail("vemo.invalid_arguments", name.error().message);
                             std::string clean(trimmed(*name));
                             if (clean.empty()) return fail("vemo.invalid_arguments", "the folder name is empty");
                             return mail_action(MailAction::RenameFolder{key, std::move(clean)});
                           }));
    folder.with_action(producing("delete-folder", "Delete folder", mail_action(MailAction::DeleteFolder{key})).destructive());
  }
  return folder;
}

// Each account becomes "mail.account:<id>". The account at active_index() gets " · Active"
// appended, and when there is no active index, no account is marked.
Resource accounts_resource(const MailState& state) {
  Resource accounts(std::string(kAccountsAddress), "mail.account.collection", "Accounts");
  const std::optional<std::size_t> active = state.active_index();
  for (std::size_t i = 0; i < state.accounts.size(); ++i) {
    const AccountEntry& entry = state.accounts[i];
    std::string label = account_label(entry.config);
    if (active && *active == i) label += " · Active";
    accounts.with_child(Resource("mail.account:" + entry.id, "mail.account", std::move(label))
                            .with_action(producing("open", "Open account",
                                                   mail_operation(MailOperation::RevealAccount{entry.id}))));
  }
  return accounts;
}

// Only to, subject and body count; a draft holding just cc, bcc or an invitation is not published.
bool draft_present(const DraftData& draft) { return !draft.to.empty() || !draft.subject.empty() || !draft.body.empty(); }

Resource draft_resource() {
  Resource draft(std::string(kDraftAddress), "mail.draft", "Current draft");
  draft.with_action(producing("open", "Continue editing", mail_operation(MailOperation::RevealDraft{})));
  draft.with_action(producing("discard", "Discard draft", mail_action(MailAction::DiscardDraft{})).destructive());
  // The same discard is offered under a second name with identical effect.
  draft.with_action(producing("discard-draft", "Discard draft", mail_action(MailAction::DiscardDraft{})).destructive());
  return draft;
}

// rest is "<folder>:<key>", split at the first colon so the thread key may itself contain colons.
// The folder part must be accepted by parse_folder_role.
std::optional<Resource> resolve_thread(const MailState& state, std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<FolderRole> role = parse_folder_role(rest.substr(0, colon));
  if (!role) return std::nullopt;
  const std::string_view key = rest.substr(colon + 1);
  for (const MailThread& thread : state.mailbox.threads(*role)) {
    if (thread.key != key) continue;
    std::vector<const MailMessage*> messages;
    for (const MessageId& id : thread.ids) {
      // At most kPublishedListingMessages messages, taken in the thread's own id order. Ids that
      // are not loaded are skipped without counting.
      if (messages.size() == kPublishedListingMessages) break;
      if (const MailMessage* message = state.mailbox.find(id)) messages.push_back(message);
    }
    // The folder text in the address is rebuilt from the parsed role, not copied from the request.
    return thread_resource(state.mailbox, folder_role_key(*role), thread.key, messages);
  }
  return std::nullopt;
}

// Text that is not a UUID, or names no loaded message, gives nullptr.
const MailMessage* loaded_message(const MailState& state, std::string_view id_text) {
  const std::optional<Uuid> id = Uuid::parse(id_text);
  return id ? state.mailbox.find(*id) : nullptr;
}

}  // namespace

std::optional<std::string_view> check_invitation_texts(std::string_view to, std::string_view subject,
                                                       std::string_view body, std::string_view calendar_ics) {
  const std::string_view recipient = trimmed(to);
  // Sizes here are byte counts of the trimmed text. An empty recipient fails because it has no
  // '@'.
  if (recipient.size() > kMaxDraftRecipientChars || recipient.find('@') == std::string_view::npos ||
      has_control(recipient))
    return "invitation recipient is invalid";
  const std::string_view title = trimmed(subject);
  // The subject must be non-empty after trimming and free of control characters, so a line break
  // inside it is refused.
  if (title.empty() || title.size() > kMaxDraftSubjectChars || has_control(title)) return "invitation subject is invalid";
  // The body is checked untrimmed and may be empty. Only a NUL byte is refused, so line breaks and
  // tabs pass.
  if (body.size() > kMaxDraftBodyChars || body.find('\0') != std::string_view::npos)
    return "invitation message is too large or invalid";
  if (!is_acceptable_invitation(calendar_ics)) return "calendar invitation is not a bounded METHOD:REQUEST VCALENDAR";
  // Every refusal is a string literal, so the returned view stays valid after the call.
  return std::nullopt;
}

DraftData invitation_draft(std::string_view to, std::string_view subject, std::string_view body,
                           std::string_view calendar_ics) {
  // Performs no checks of its own. All four texts are copied into owned strings, and other draft
  // fields keep their defaults.
  DraftData draft;
  draft.to = std::string(trimmed(to));
  draft.subject = std::string(trimmed(subject));
  draft.body = std::string(body);
  draft.calendar_ics = std::string(calendar_ics);
  return draft;
}

// Builds the root first, then the accounts, the built-in folders, the custom folders in extras
// order, the draft if present and the search status on error. Only the current folder gets thread
// children.
Resource build_mail_resources(const MailState& state, const PublishedExtras& extras) {
  Resource mailbox = mailbox_root(extras);
  mailbox.with_child(accounts_resource(state));
  // Publishes the folder roles with underlying values 0 to 6, each keyed and titled by
  // folder_role_key and folder_role_title.
  for (std::uint8_t r = 0; r < 7; ++r) {
    const auto role = static_cast<FolderRole>(r);
    Resource folder = folder_resource(std::string(folder_role_key(role)), std::string(folder_role_title(role)), false);
    if (state.current_folder == role) add_threads(folder, state);
    mailbox.with_child(std::move(folder));
  }
  for (const MailFolder& custom : extras.custom_folders) {
    Resource folder = folder_resource(custom.id, custom.name, true);
    // A custom folder is expanded only when the current folder is Custom and its id matches
    // current_custom.
    if (state.current_folder == FolderRole::Custom && state.current_custom == custom.id) add_threads(folder, state);
    mailbox.with_child(std::move(folder));
  }
  if (draft_present(extras.draft)) mailbox.with_child(draft_resource());
  if (extras.search_error) {
    mailbox.with_child(Resource(std::string(kSearchStatusAddress), "mail.search_status",
                                "Search index unavailable: " + *extras.search_error));
  }
  return mailbox;
}

// Message, attachment and thread addresses are answered straight from the state without building
// the tree. Any other address builds the whole tree and returns a copy of the match.
std::optional<Resource> resolve_mail_resource(const MailState& state, const PublishedExtras& extras,
                                              std::string_view address) {
  constexpr std::string_view kMessage = "mail.message:";
  constexpr std::string_view kAttachment = "mail.attachment:";
  constexpr std::string_view kThread = "mail.thread:";
  if (address.starts_with(kMessage)) {
    const MailMessage* message = loaded_message(state, address.substr(kMessage.size()));
    if (!message) return std::nullopt;
    return message_resource(state.mailbox, *message);
  }
  if (address.starts_with(kAttachment)) {
    const std::string_view rest = address.substr(kAttachment.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const MailMessage* message = loaded_message(state, rest.substr(0, colon));
    if (!message) return std::nullopt;
    const std::string_view index_text = rest.substr(colon + 1);
    // Only one to five ASCII digits are accepted, so stoul cannot throw or overflow. For example,
    // "…:2" gives index 2, while "", "+2" and "123456" give nothing.
    if (index_text.empty() || index_text.size() > 5 || index_text.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const std::size_t index = std::stoul(std::string(index_text));
    const MessageSummary summary = state.mailbox.summary(*message);
    // An index past the summary's attachments names nothing.
    if (index >= summary.attachments.size()) return std::nullopt;
    return attachment_resource(*message, summary, index);
  }
  if (address.starts_with(kThread)) return resolve_thread(state, address.substr(kThread.size()));
  // Root, accounts, folder, draft and search-status addresses cost a full build per lookup.
  Resource root = build_mail_resources(state, extras);
  if (const Resource* found = root.find(address)) return *found;
  return std::nullopt;
}

}  // namespace vemo::mail
