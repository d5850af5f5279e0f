// The message list, the message operations and the selection rules of the shared view state.
#include "core/mail_state.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "actions/action_host.hpp"
#include "actions/encoded_action.hpp"
#include "actions/mail_action.hpp"
#include "doc/detail/unicode_text.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

// Text forms in the same order as `ids`, one per id, with duplicates kept.
std::vector<std::string> id_texts(const std::vector<MessageId>& ids) {
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(message_id_text(id));
  return texts;
}

// Marks the messages present in one document change, so that the action's application finds them.
void mark_present(qdoc::Document* document, const std::vector<std::string>& ids) {
  // With no document or no ids, nothing is written.
  if (document == nullptr || ids.empty()) return;
  MailDocument doc(*document);
  // The batch collects every mark into one document change, which is written when commit runs.
  qdoc::Document::Batch batch(*document);
  for (const auto& id : ids) doc.mark_present(id);
  // A storage failure keeps the writes in memory; they are stored with the next change.
  (void)batch.commit();
}

// Wraps the encoded action under kMailActionKind and dispatches it through the action host, using
// the mail action's id and display name as its context.
void dispatch(qdoc::Document& document, const MailAction& action) {
  const actions::ActionContext context{std::string(kMailActionId), std::string(kMailDisplayName)};
  actions::action_host::ActionHost::dispatch_with_context(
      document, context, actions::EncodedAction{std::string(kMailActionKind), encode_mail_action(action)});
}

// Dispatches the action made for each run of at most kMaxActionIds ids: an action keeps only that
// many, so a longer selection is recorded as several actions rather than losing the rest.
template <class MakeAction>
void dispatch_for(qdoc::Document* document, const std::vector<std::string>& ids, MakeAction make) {
  if (document == nullptr || ids.empty()) return;
  // Example: 2.5 × kMaxActionIds ids give three actions, two full ones and one holding the
  // remaining half, dispatched in the selection's order.
  for (std::size_t start = 0; start < ids.size(); start += kMaxActionIds) {
    const std::size_t end = std::min(ids.size(), start + kMaxActionIds);
    std::vector<std::string> run(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                 ids.begin() + static_cast<std::ptrdiff_t>(end));
    dispatch(*document, make(std::move(run)));
  }
}

MailAction set_read_action(std::vector<std::string> ids, bool read) {
  return MailAction{MailAction::SetRead{std::move(ids), read}};
}
// The custom folder text becomes the key only for FolderRole::Custom; any other role uses its own
// role key and ignores `custom`.
MailAction move_action(std::vector<std::string> ids, FolderRole role, std::string_view custom = {}) {
  const std::string_view key = role == FolderRole::Custom ? custom : folder_role_key(role);
  return MailAction{MailAction::Move{std::move(ids), std::string(key)}};
}
MailAction purge_action(std::vector<std::string> ids) { return MailAction{MailAction::Purge{std::move(ids)}}; }

}  // namespace

// Codes from 0 up to MoveTo's value are cast straight to the enum; any larger code gives nullopt.
std::optional<MessageAction> message_action_from_code(unsigned code) {
  if (code > static_cast<unsigned>(MessageAction::MoveTo)) return std::nullopt;
  return static_cast<MessageAction>(code);
}

std::optional<BulkAction> bulk_action_from_code(unsigned code) {
  if (code > static_cast<unsigned>(BulkAction::MarkUnread)) return std::nullopt;
  return static_cast<BulkAction>(code);
}

// The labels for ToggleRead and ToggleStar name the opposite of the current state: a message that
// has been read offers "Mark unread".
std::string_view message_action_label(MessageAction action, bool read, bool starred) {
  switch (action) {
    case MessageAction::Reply: return "Reply";
    case MessageAction::ReplyAll: return "Reply all";
    case MessageAction::Forward: return "Forward";
    case MessageAction::ToggleRead: return read ? "Mark unread" : "Mark read";
    case MessageAction::ToggleStar: return starred ? "Remove star" : "Star";
    case MessageAction::Archive: return "Archive";
    case MessageAction::Delete: return "Delete";
    case MessageAction::MoveToInbox: return "Move to Inbox";
    case MessageAction::MarkJunk: return "Mark as junk";
    case MessageAction::MoveTo: return "Move to…";
  }
  // This is reached only for a value outside the enumerators; it returns an empty label.
  return {};
}

std::optional<std::string> bulk_result_message(BulkAction action, std::size_t count) {
  // A count of zero gives no message. A count of 1 with Archive gives "Archived 1 message"; a
  // count of 3 with Trash gives "Moved 3 messages to Trash".
  if (count == 0) return std::nullopt;
  const std::string n = std::to_string(count);
  const char* plural = count == 1 ? "" : "s";
  switch (action) {
    case BulkAction::Archive: return "Archived " + n + " message" + plural;
    case BulkAction::Trash: return "Moved " + n + " message" + plural + " to Trash";
    case BulkAction::Purge: return "Permanently deleted " + n + " trashed message" + plural;
    case BulkAction::MarkRead: return "Marked " + n + " message" + plural + " read";
    case BulkAction::MarkUnread: return "Marked " + n + " message" + plural + " unread";
  }
  return std::nullopt;
}

// --- accounts ------------------------------------------------------------------------------------

std::optional<std::size_t> MailState::active_index() const {
  // An out-of-range active_account is clamped to the last account. With 3 accounts and
  // active_account 5, the index is 2.
  if (accounts.empty()) return std::nullopt;
  return std::min(active_account, accounts.size() - 1);
}

const AccountEntry* MailState::active_entry() const {
  const auto index = active_index();
  return index ? &accounts[*index] : nullptr;
}

void MailState::toggle_collapsed(std::size_t index) {
  // An out-of-range index changes nothing, but a redraw is still requested.
  if (index < accounts.size()) accounts[index].collapsed = !accounts[index].collapsed;
  needs_redraw = true;
}

bool MailState::is_active_email(std::string_view email) const {
  const AccountEntry* active = active_entry();
  return (active ? std::string_view(active->config.email) : std::string_view()) == email;
}

const AccountEntry* MailState::account_for(std::string_view email) const {
  const auto listed = std::find_if(accounts.begin(), accounts.end(),
                                   [&](const AccountEntry& a) { return a.config.email == email; });
  return listed == accounts.end() ? nullptr : &*listed;
}

// The active account is served from the live `mailbox`. Any other listed account gets a parked
// entry in other_accounts, created with a fresh MailboxModel the first time it is asked for. An
// email that no account has gives null.
MailboxModel* MailState::mailbox_for(std::string_view email) {
  if (is_active_email(email)) return &mailbox;
  const AccountEntry* listed = account_for(email);
  if (listed == nullptr) return nullptr;
  auto [it, added] = other_accounts.try_emplace(listed->config.email);
  if (added) it->second.mailbox = MailboxModel(listed->config);
  return &it->second.mailbox;
}

void MailState::forget_account_mail(std::string_view email) {
  // Drops the account's parked mail and every first fetch still pending for it, so a later
  // fetch_finished finds nothing for it.
  if (const auto it = other_accounts.find(std::string(email)); it != other_accounts.end()) other_accounts.erase(it);
  std::erase_if(first_fetches, [&](const auto& f) { return f.second.first == email; });
}

void MailState::activate_account(std::size_t index) {
  // Choosing the account that is already active only updates the index. Otherwise the live mail is
  // parked under the previous email, and the chosen account's mail is taken out of storage or
  // created fresh.
  if (index >= accounts.size()) return;
  const AccountEntry* before = active_entry();
  const std::string previous = before ? before->config.email : std::string();
  active_account = index;
  const std::string& email = accounts[index].config.email;
  if (before != nullptr && previous == email) return;
  // The live members must be moved out before take_account_mail overwrites them. If the previous
  // account is no longer listed, this copy is simply dropped when the function returns.
  AccountMail leaving{std::move(mailbox), std::move(applier), std::move(fetched)};
  take_account_mail(index);
  const bool still_listed = std::any_of(accounts.begin(), accounts.end(),
                                        [&](const AccountEntry& a) { return a.config.email == previous; });
  if (before != nullptr && still_listed) other_accounts.insert_or_assign(previous, std::move(leaving));
}

void MailState::take_account_mail(std::size_t index) {
  if (index >= accounts.size()) return;
  active_account = index;
  const std::string& email = accounts[index].config.email;
  // Parked mail is restored with its fetched folders; an account seen for the first time starts
  // with an empty model, an empty applier and no fetched folders.
  if (auto it = other_accounts.find(email); it != other_accounts.end()) {
    mailbox = std::move(it->second.mailbox);
    applier = std::move(it->second.applier);
    fetched = std::move(it->second.fetched);
    other_accounts.erase(it);
  } else {
    mailbox = MailboxModel(accounts[index].config);
    applier = DocumentApplier{};
    fetched.clear();
  }
  // The selection, preview, marks and search all referred to the previous account's messages, so
  // they are cleared.
  selected.reset();
  preview.reset();
  bulk_selection.clear();
  bulk_mode = false;
  search_query.clear();
  needs_redraw = true;
}

void MailState::choose_account(std::size_t index, bool return_to_list) {
  // An out-of-range index skips activation, but the Inbox of the current account is still
  // selected.
  if (index < accounts.size()) {
    activate_account(index);
    // An account not connected since the start has no folder list yet: ask for it first.
    if (accounts[index].folders.empty()) queue(AppRequest::Engine{EngineCommand::connect(accounts[index].config)});
  }
  select_folder(FolderRole::Inbox, return_to_list);
}

void MailState::choose_folder(std::size_t index, FolderRole role) {
  activate_account(index);
  select_folder(role);
}

void MailState::fetch_started(const Uuid& request_id, std::string_view email, FolderRole role, std::string_view custom) {
  // Only the Custom role keeps its folder id in the key; for any other role the id is empty, so
  // keys compare by role alone.
  FolderKey key{role, role == FolderRole::Custom ? std::string(custom) : std::string()};
  // A static empty set gives the conditional a reference to bind to when the account has no parked
  // entry. Such an account counts as having fetched nothing.
  static const std::set<FolderKey> kNone;
  const auto other = other_accounts.find(std::string(email));
  const std::set<FolderKey>& done = is_active_email(email)           ? fetched
                                    : other == other_accounts.end() ? kNone
                                                                    : other->second.fetched;
  // Only first fetches are recorded, meaning folders not yet fetched for that account. A repeat
  // refresh of a folder already fetched is not tracked.
  if (!done.contains(key)) first_fetches.emplace(request_id, std::pair{std::string(email), std::move(key)});
}

void MailState::fetch_finished(const Uuid& request_id) {
  const auto it = first_fetches.find(request_id);
  // A request that was not recorded as a first fetch is ignored.
  if (it == first_fetches.end()) return;
  // This is a copy because the erase_if below removes the entry that `it` points into.
  const auto first = it->second;
  if (is_active_email(first.first)) {
    fetched.insert(first.second);
  } else if (mailbox_for(first.first) != nullptr) {
    other_accounts.at(first.first).fetched.insert(first.second);
  }
  // Other first fetches of the same folder are answered by this one.
  std::erase_if(first_fetches, [&](const auto& f) { return f.second == first; });
  needs_redraw = true;
}

bool MailState::folder_loading(FolderRole role, std::string_view custom) const {
  // A folder shows as loading only while it is not yet fetched and a first fetch of it is pending
  // for the active account.
  const FolderKey key{role, role == FolderRole::Custom ? std::string(custom) : std::string()};
  if (fetched.contains(key)) return false;
  return std::any_of(first_fetches.begin(), first_fetches.end(),
                     [&](const auto& f) { return is_active_email(f.second.first) && f.second.second == key; });
}

std::optional<OlderMailKey> MailState::older_key() const {
  const AccountEntry* active = active_entry();
  // There is no key without an active account, or while a search is shown. A query made only of
  // white space does not count as a search.
  if (!active || !detail::trim_white_space(search_query).empty()) return std::nullopt;
  return OlderMailKey{active->config.email, current_folder,
                      current_folder == FolderRole::Custom ? current_custom : std::string()};
}

std::optional<EngineCommand> MailState::older_fetch_wanted() const {
  // Older mail is wanted only when the end of the list was shown at the model's current revision,
  // the folder's first fetch is done, and no load of it is running or has settled.
  if (!older.end_shown || older.end_revision != mailbox.revision()) return std::nullopt;
  std::optional<OlderMailKey> key = older_key();
  if (!key || !fetched.contains({key->role, key->custom}) || older.loading(*key) || older.settled(*key))
    return std::nullopt;
  // Without a cache the engine pages below the lowest UID held of the folder's own mailbox.
  std::uint32_t lowest = 0;
  // Starred is listed from Inbox messages, so only their UIDs count. A UID of 0 is skipped; for
  // UIDs 120, 95 and 0, `lowest` becomes 95. When no UID is held, `lowest` stays 0.
  const FolderRole own = key->role == FolderRole::Starred ? FolderRole::Inbox : key->role;
  for (const MailMessage* m : mailbox.list_folder(key->role, key->custom)) {
    if (m->uid == 0 || m->folder != own || m->custom_folder != key->custom) continue;
    if (lowest == 0 || m->uid < lowest) lowest = m->uid;
  }
  EngineCommand command = EngineCommand::fetch_older(active_entry()->config, key->role, key->custom, lowest);
  // The command is dropped when no server mailbox name can be found for the folder.
  if (!address_mailboxes(command)) return std::nullopt;
  return command;
}

void MailState::choose_custom_folder(std::size_t index, std::string_view folder_id) {
  activate_account(index);
  select_custom_folder(std::string(folder_id));
}

const ServerFolder* AccountEntry::folder_for(FolderRole role) const {
  // Starred has no server folder of its own and resolves to the Inbox folder. The first folder
  // with the role wins.
  if (role == FolderRole::Starred) role = FolderRole::Inbox;
  for (const ServerFolder& folder : folders) {
    if (folder.role == role) return &folder;
  }
  return nullptr;
}

const ServerFolder* AccountEntry::custom_folder(std::string_view folder_id) const {
  // The folder id is turned back into a mailbox name, and only folders without a role are matched
  // against it.
  const auto mailbox = server_folder_mailbox(folder_id);
  if (!mailbox) return nullptr;
  for (const ServerFolder& folder : folders) {
    if (!folder.role && folder.mailbox == *mailbox) return &folder;
  }
  return nullptr;
}

std::string AccountEntry::mailbox_of(FolderRole role, std::string_view custom) const {
  // Custom folders are resolved from their id alone. For a role, the server's folder is used when
  // it is known; otherwise the role's default mailbox name is used.
  if (role == FolderRole::Custom) return std::string(server_folder_mailbox(custom).value_or(""));
  if (const ServerFolder* folder = folder_for(role)) return folder->mailbox;
  return std::string(folder_role_default_mailbox(role));
}

bool MailState::address_mailboxes(EngineCommand& command) const {
  // An email not in `accounts` resolves against an entry with no folders, so every role falls back
  // to its default mailbox name.
  static const AccountEntry kUnlisted;
  const auto account_of = [&](const StoredConfig& config) -> const AccountEntry& {
    for (const AccountEntry& entry : accounts) {
      if (entry.config.email == config.email) return entry;
    }
    return kUnlisted;
  };
  // A message command's source mailbox, when left empty, is the mailbox of the folder the copied
  // message was in. It returns whether a name was found.
  const auto source = [&](const StoredConfig& config, const MailMessage& message, std::string& mailbox) {
    if (mailbox.empty()) mailbox = account_of(config).mailbox_of(message.folder, message.custom_folder);
    return !mailbox.empty();
  };
  // Each kind with a role fills an empty mailbox from that role. A name already set is kept. Kinds
  // not handled here need no mailbox and pass.
  auto& v = command.value;
  if (auto* c = std::get_if<EngineCommand::FetchFolder>(&v)) {
    if (c->mailbox.empty()) c->mailbox = account_of(c->config).mailbox_of(c->role, {});
    return !c->mailbox.empty();
  }
  if (auto* c = std::get_if<EngineCommand::WatchFolder>(&v)) {
    if (c->mailbox.empty()) c->mailbox = account_of(c->config).mailbox_of(c->role, {});
    return !c->mailbox.empty();
  }
  if (auto* c = std::get_if<EngineCommand::AppendMessage>(&v)) {
    if (c->mailbox.empty()) c->mailbox = account_of(c->config).mailbox_of(c->role, {});
    return !c->mailbox.empty();
  }
  if (auto* c = std::get_if<EngineCommand::FetchOlder>(&v)) {
    if (c->mailbox.empty()) c->mailbox = account_of(c->config).mailbox_of(c->role, {});
    return !c->mailbox.empty();
  }
  if (auto* c = std::get_if<EngineCommand::SyncFlags>(&v)) return source(c->config, c->message, c->mailbox);
  if (auto* c = std::get_if<EngineCommand::PurgeMessage>(&v)) return source(c->config, c->message, c->mailbox);
  if (auto* c = std::get_if<EngineCommand::MoveMessage>(&v)) {
    // A move needs both ends: the target is filled from the target role and folder, and the source
    // from the message.
    if (c->target_mailbox.empty()) c->target_mailbox = account_of(c->config).mailbox_of(c->target, c->target_folder);
    return source(c->config, c->message, c->mailbox) && !c->target_mailbox.empty();
  }
  return true;
}

std::vector<AppRequest> MailState::take_requests() {
  std::vector<AppRequest> taken;
  // Swapping leaves `requests` empty, so requests queued while the taken ones run wait for the
  // next drain.
  taken.swap(requests);
  // Commands about a folder that exists only here (not on the server) stay local.
  std::erase_if(taken, [this](AppRequest& request) {
    auto* engine = std::get_if<AppRequest::Engine>(&request.value);
    return engine && !address_mailboxes(engine->command);
  });
  return taken;
}

void MailState::set_server_folders(qdoc::Document* document, std::string_view email, std::vector<ServerFolder> folders) {
  // Every entry with this email is updated, and the list is copied into each of them, because
  // `folders` is still needed below.
  for (AccountEntry& entry : accounts) {
    if (entry.config.email != email) continue;
    entry.folders = folders;
    needs_redraw = true;
  }
  if (document == nullptr) return;
  // Every server folder becomes a custom folder of the document, so that moves into it are recorded
  // like any other; only new or renamed entries are written.
  MailDocument doc(*document);
  const std::vector<MailFolder> known = doc.custom_folder_entries();
  qdoc::Document::Batch batch(*document);
  for (const ServerFolder& folder : folders) {
    // Folders with a role, and folders that cannot be selected, are not recorded as custom
    // folders.
    if (folder.role || !folder.selectable) continue;
    const std::string id = server_folder_id(folder.mailbox);
    const auto it = std::find_if(known.begin(), known.end(), [&](const MailFolder& f) { return f.id == id; });
    // A folder already known under the same id and name is skipped, so repeated folder lists write
    // nothing new.
    if (it == known.end() || it->name != folder.path) doc.create_folder(id, folder.path);
  }
  (void)batch.commit();
}

// --- the message list ----------------------------------------------------------------------------

bool MailState::list_current() const {
  // The cache holds while the model's structure and the trimmed query match. A search ignores the
  // current folder. The conversation listing also needs the same folder, and Starred also needs
  // the same star revision.
  const ListCache& cache = list_cache_;
  const std::string_view query = detail::trim_white_space(search_query);
  // The folder matters only to the conversation listing; a search spans every folder but Trash.
  // Search matches (subject, sender, body, folder) and threads depend on the model's structure only;
  // the Starred listing also on the stars.
  if (!cache.valid || cache.structure_revision != mailbox.structure_revision() || cache.query != query) return false;
  if (!query.empty()) return true;
  return cache.folder == current_folder && cache.custom == current_custom &&
         (current_folder != FolderRole::Starred || cache.star_revision == mailbox.star_revision());
}

void MailState::list_settle(bool was_current) {
  // Callers record list_current() before changing a flag and call this afterwards. When the cache
  // was current, it takes the new revisions, so the change does not force a rebuild. A cache that
  // was stale stays stale.
  if (!was_current) return;
  list_cache_.structure_revision = mailbox.structure_revision();
  list_cache_.star_revision = mailbox.star_revision();
}

const std::vector<VisibleEntry>& MailState::visible_sequence() const {
  ListCache& cache = list_cache_;
  // This can change the cache from a const method, so list_cache_ must be mutable.
  if (list_current()) return cache.entries;
  const std::string_view query = detail::trim_white_space(search_query);
  cache.valid = true;
  cache.structure_revision = mailbox.structure_revision();
  cache.star_revision = mailbox.star_revision();
  cache.folder = current_folder;
  cache.custom = current_custom;
  cache.query.assign(query);
  cache.entries.clear();
  // Each search match is its own entry with a count of 1, within kSearchExamineLimit examined
  // messages and kSearchMatchLimit matches. Otherwise each non-empty thread gives one entry: its
  // last id and its size.
  if (!query.empty()) {
    for (const MailMessage* match : mailbox.search(query, std::nullopt, kSearchExamineLimit, kSearchMatchLimit)) {
      cache.entries.push_back({match->id, 1});
    }
  } else {
    const auto& threads = mailbox.threads(current_folder, current_custom);
    cache.entries.reserve(threads.size());
    for (const MailThread& thread : threads) {
      if (!thread.ids.empty()) cache.entries.push_back({thread.ids.back(), thread.ids.size()});
    }
  }
  return cache.entries;
}

// A query made only of white space still lists conversations.
bool MailState::listing_conversations() const { return detail::trim_white_space(search_query).empty(); }

const MailThread* MailState::listed_thread(const MessageId& id, std::size_t* index) const {
  if (!listing_conversations()) return nullptr;
  // `position` counts only non-empty threads, so it matches the entry positions that
  // visible_sequence builds from the same threads.
  std::size_t position = 0;
  for (const MailThread& thread : mailbox.threads(current_folder, current_custom)) {
    if (thread.ids.empty()) continue;
    if (std::find(thread.ids.begin(), thread.ids.end(), id) != thread.ids.end()) {
      if (index) *index = position;
      return &thread;
    }
    ++position;
  }
  return nullptr;
}

std::optional<std::size_t> MailState::entry_of(const MessageId& id) const {
  // While conversations are listed, the index comes from the threads directly, without building
  // the cache. During a search it is the match's position in the cached sequence.
  if (listing_conversations()) {
    std::size_t index = 0;
    if (listed_thread(id, &index) == nullptr) return std::nullopt;
    return index;
  }
  const auto& entries = visible_sequence();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const VisibleEntry& e) { return e.id == id; });
  if (it == entries.end()) return std::nullopt;
  return static_cast<std::size_t>(it - entries.begin());
}

const std::vector<const MailMessage*>& MailState::selected_conversation() const {
  ConversationCache& cache = conversation_cache_;
  // With nothing selected, or a selection the model no longer holds, the cache is marked invalid
  // and an empty list is returned.
  const MailMessage* anchor = selected ? mailbox.find(*selected) : nullptr;
  if (anchor == nullptr) {
    cache.valid = false;
    cache.messages.clear();
    return cache.messages;
  }
  const std::string_view query = detail::trim_white_space(search_query);
  // The anchor's address tells a model replaced by a copy (same revision, other storage) apart.
  if (cache.valid && cache.revision == mailbox.revision() && cache.selected == *selected && cache.anchor == anchor &&
      cache.folder == current_folder && cache.custom == current_custom && cache.query == query) {
    return cache.messages;
  }
  cache.valid = true;
  cache.revision = mailbox.revision();
  cache.selected = *selected;
  cache.anchor = anchor;
  cache.folder = current_folder;
  cache.custom = current_custom;
  cache.query.assign(query);
  cache.messages.clear();
  // The list's conversation that holds the message; a search match, or a message the list does
  // not show, stands alone.
  if (const MailThread* thread = listed_thread(*selected)) {
    // Thread members the model cannot find are left out, so the list can be shorter than
    // thread->ids.
    for (const MessageId& id : thread->ids) {
      if (const MailMessage* message = mailbox.find(id)) cache.messages.push_back(message);
    }
  } else {
    cache.messages.push_back(anchor);
  }
  return cache.messages;
}

const MailMessage* MailState::selected_message() const { return selected ? mailbox.find(*selected) : nullptr; }

std::string_view MailState::current_folder_title() const {
  // The title for a custom folder is the server folder's name when it is known, then the mailbox
  // name taken from the id, and last the raw id.
  if (current_folder != FolderRole::Custom) return folder_role_title(current_folder);
  if (const AccountEntry* account = active_entry()) {
    if (const ServerFolder* folder = account->custom_folder(current_custom)) return folder->name;
  }
  return server_folder_mailbox(current_custom).value_or(current_custom);
}

std::optional<MessageId> MailState::first_conversation_message(FolderRole role, std::string_view custom) const {
  // The search query is ignored: this looks at the folder's threads only.
  for (const MailThread& thread : mailbox.threads(role, custom)) {
    if (!thread.ids.empty()) return thread.ids.back();
  }
  return std::nullopt;
}

// --- message operations ----------------------------------------------------------------------------

void MailState::set_read(qdoc::Document* document, const MessageId& id, bool read) {
  // Unknown ids are ignored.
  if (!mailbox.contains(id)) return;
  // The order is: capture whether the list is current, mark the message present, change the model,
  // settle the cache, and dispatch. The sync command is built after the model change, so it
  // carries the new flag.
  const bool listed = list_current();
  const std::vector<std::string> ids{message_id_text(id)};
  mark_present(document, ids);
  mailbox.set_read(id, read);
  list_settle(listed);
  dispatch_for(document, ids, [read](auto run) { return set_read_action(std::move(run), read); });
  if (const AccountEntry* account = active_entry()) {
    queue(AppRequest::Engine{EngineCommand::sync_flags(account->config, *mailbox.find(id))});
  }
  needs_redraw = true;
}

void MailState::toggle_star(qdoc::Document* document, const MessageId& id) {
  const MailMessage* message = mailbox.find(id);
  if (message == nullptr) return;
  const bool starred = !message->starred;
  // Only the Starred listing depends on the flag; a search does not.
  const bool listed = list_current() &&
                      (current_folder != FolderRole::Starred || !detail::trim_white_space(search_query).empty());
  const std::vector<std::string> ids{message_id_text(id)};
  mark_present(document, ids);
  mailbox.toggle_star(id);
  list_settle(listed);
  dispatch_for(document, ids, [starred](auto run) {
    return MailAction{MailAction::SetStarred{std::move(run), starred}};
  });
  if (const AccountEntry* account = active_entry()) {
    queue(AppRequest::Engine{EngineCommand::sync_flags(account->config, *mailbox.find(id))});
  }
  needs_redraw = true;
}

void MailState::move(qdoc::Document* document, const MessageId& id, FolderRole role, std::string_view custom) {
  // A custom move needs a folder id. Unknown messages are ignored.
  if (role == FolderRole::Custom && custom.empty()) return;
  if (mailbox.contains(id)) move_all(document, {id}, role, custom);
}

std::optional<std::pair<FolderRole, std::string>> MailState::common_location(const std::vector<MessageId>& ids) const {
  // Ids not in the model are skipped. The result is nullopt when two messages differ, when `ids`
  // is empty, or when none of the ids is found.
  std::optional<std::pair<FolderRole, std::string>> common;
  for (const MessageId& id : ids) {
    const MailMessage* message = mailbox.find(id);
    if (message == nullptr) continue;
    std::pair<FolderRole, std::string> here{message->folder, message->custom_folder};
    if (common && *common != here) return std::nullopt;
    common = std::move(here);
  }
  return common;
}

std::size_t MailState::move_to_folder(qdoc::Document* document, const std::vector<MessageId>& ids, FolderRole role,
                                      std::string_view custom) {
  if (role == FolderRole::Custom && custom.empty()) return 0;
  std::vector<MessageId> moving;
  bool was_selected = false;
  for (const MessageId& id : ids) {
    const MailMessage* message = mailbox.find(id);
    if (message == nullptr) continue;
    // Messages already in the target are left out. Moving three messages to Archive when one is
    // already there moves two, and the count returned is 2.
    const bool changes = message->folder != role || (role == FolderRole::Custom && message->custom_folder != custom);
    if (!changes) continue;
    was_selected = was_selected || (selected && *selected == id);
    moving.push_back(id);
  }
  if (moving.empty()) return 0;
  move_all(document, moving, role, custom);
  // The selection is reset only when a move happened. The list goes back to its detail view only
  // if a moved message was the selected one.
  reset_selection(was_selected);
  return moving.size();
}

void MailState::delete_message(qdoc::Document* document, const MessageId& id) {
  const MailMessage* message = mailbox.find(id);
  if (message == nullptr) return;
  const bool was_selected = selected && *selected == id;
  // The copy is taken before the model changes, because the engine command needs the message's old
  // location.
  MailMessage before = *message;
  const bool was_in_trash = before.folder == FolderRole::Trash;
  const std::vector<std::string> ids{message_id_text(id)};
  mark_present(document, ids);
  mailbox.delete_message(id);
  // After delete_message, a message still found has been moved, and its new folder names the
  // target. A message gone from a folder other than Trash gets no action and no engine command.
  const MailMessage* moved = mailbox.find(id);
  const AccountEntry* account = active_entry();
  if (moved) {
    const FolderRole role = moved->folder;
    dispatch_for(document, ids, [role](auto run) { return move_action(std::move(run), role); });
    if (account) queue(AppRequest::Engine{EngineCommand::move_message(account->config, std::move(before), role)});
  } else if (was_in_trash) {
    dispatch_for(document, ids, [](auto run) { return purge_action(std::move(run)); });
    if (account) queue(AppRequest::Engine{EngineCommand::purge_message(account->config, std::move(before))});
  }
  reset_selection(was_selected);
}

void MailState::message_action(qdoc::Document* document, const MessageId& id, MessageAction action) {
  // The selection is checked before the move, because the move changes the model that `selected`
  // refers to.
  const auto move_and_reset = [&](FolderRole role) {
    if (!mailbox.contains(id)) return;
    const bool was_selected = selected && *selected == id;
      move(document, id, role);
    reset_selection(was_selected);
  };
  switch (action) {
    case MessageAction::Reply: queue(AppRequest::Reply{id}); break;
    case MessageAction::ReplyAll: queue(AppRequest::ReplyAll{id}); break;
    case MessageAction::Forward: queue(AppRequest::Forward{id}); break;
    case MessageAction::ToggleRead:
      if (const MailMessage* message = mailbox.find(id)) set_read(document, id, !message->read);
      break;
    case MessageAction::ToggleStar: toggle_star(document, id); break;
    case MessageAction::Archive: move_and_reset(FolderRole::Archive); break;
    case MessageAction::Delete: delete_message(document, id); break;
    case MessageAction::MoveToInbox: move_and_reset(FolderRole::Inbox); break;
    case MessageAction::MarkJunk: move_and_reset(FolderRole::Junk); break;
    case MessageAction::MoveTo:
      if (mailbox.contains(id)) queue(AppRequest::ChooseFolder{{id}});
      break;
  }
}

void MailState::row_action(qdoc::Document* document, const MessageId& id, MessageAction action) {
  // Only Archive and Delete on a listed conversation of two or more messages act on the whole
  // conversation. Every other case acts on the one message.
  const MailThread* thread = listed_thread(id);
  if (thread == nullptr || thread->ids.size() < 2 ||
      (action != MessageAction::Archive && action != MessageAction::Delete)) {
    return message_action(document, id, action);
  }
  const std::vector<MessageId> members = thread->ids;  // the threads change below
  const bool was_selected = selected && std::find(members.begin(), members.end(), *selected) != members.end();
  if (action == MessageAction::Archive) {
    move_all(document, members, FolderRole::Archive);
  } else {
    // Delete splits the conversation: members already in Trash are purged, and the rest are moved
    // to Trash.
    std::vector<MessageId> in_trash;
    std::vector<MessageId> elsewhere;
    for (const MessageId& member : members) {
      (mailbox.find(member)->folder == FolderRole::Trash ? in_trash : elsewhere).push_back(member);
    }
    if (!elsewhere.empty()) move_all(document, elsewhere, FolderRole::Trash);
    if (!in_trash.empty()) purge_all(document, in_trash);
  }
  reset_selection(was_selected);
}

void MailState::move_all(qdoc::Document* document, const std::vector<MessageId>& ids, FolderRole role,
                         std::string_view custom) {
  // For any role other than Custom, the folder id is cleared, so neither the record nor the engine
  // command carries one.
  if (role != FolderRole::Custom) custom = {};
  mark_present(document, id_texts(ids));
  // Copies are taken before set_folder_all, so each engine command names the message's old folder
  // as its source.
  auto before = copies_of(ids);
  mailbox.set_folder_all(ids, role, custom);
  dispatch_for(document, id_texts(ids), [role, custom](auto run) { return move_action(std::move(run), role, custom); });
  queue_replays(std::move(before), [role, folder = std::string(custom)](const StoredConfig& config, MailMessage message) {
    return EngineCommand::move_message(config, std::move(message), role, folder);
  });
}

void MailState::purge_all(qdoc::Document* document, const std::vector<MessageId>& ids) {
  mark_present(document, id_texts(ids));
  auto before = copies_of(ids);
  mailbox.remove_all(ids);
  dispatch_for(document, id_texts(ids), [](auto run) { return purge_action(std::move(run)); });
  queue_replays(std::move(before), [](const StoredConfig& config, MailMessage message) {
    return EngineCommand::purge_message(config, std::move(message));
  });
}

// This dereferences find() without a check, so every id must be in the model. The callers pass
// only ids taken from it.
std::vector<MailMessage> MailState::copies_of(const std::vector<MessageId>& ids) const {
  std::vector<MailMessage> copies;
  copies.reserve(ids.size());
  for (const auto& id : ids) copies.push_back(*mailbox.find(id));
  return copies;
}

void MailState::queue_replays(std::vector<MailMessage> before,
                              const std::function<EngineCommand(const StoredConfig&, MailMessage)>& make) {
  // A redraw is requested even without an active account, in which case no engine commands are
  // queued.
  needs_redraw = true;
  const AccountEntry* account = active_entry();
  if (account == nullptr) return;
  for (auto& message : before) queue(AppRequest::Engine{make(account->config, std::move(message))});
}

std::vector<MessageId> MailState::bulk_targets() const {
  // A marked conversation stands for all of its messages in the listing.
  std::unordered_map<MessageId, const MailThread*> by_entry;
  if (listing_conversations()) {
    for (const MailThread& thread : mailbox.threads(current_folder, current_custom)) {
      if (!thread.ids.empty()) by_entry.emplace(thread.ids.back(), &thread);
    }
  }
  std::vector<MessageId> targets;
  std::unordered_set<MessageId> seen;
  targets.reserve(bulk_selection.size());
  const auto add = [&](const MessageId& id) {
    if (mailbox.contains(id) && seen.insert(id).second) targets.push_back(id);
  };
  for (const auto& id : bulk_selection) {
    const auto entry = by_entry.find(id);
    if (entry == by_entry.end()) {
      add(id);
      continue;
    }
    for (const MessageId& member : entry->second->ids) add(member);
  }
  return targets;
}

std::size_t MailState::bulk_action(qdoc::Document* document, BulkAction action) {
  std::vector<MessageId> targets = bulk_targets();
  if (targets.empty()) return 0;
  // in_trash dereferences find() directly; bulk_targets keeps only ids that are in the model.
  const auto in_trash = [this](const MessageId& id) { return mailbox.find(id)->folder == FolderRole::Trash; };
  // Purge is refused outright unless every target is in Trash. It returns 0 and changes nothing.
  if (action == BulkAction::Purge && !std::all_of(targets.begin(), targets.end(), in_trash)) return 0;
  // Moving to Trash a selection that is wholly there already is refused the same way: nothing changes.
  if (action == BulkAction::Trash) {
    // Example: for a Trash action on three targets with one already in Trash, two are moved and 2
    // is returned.
    targets.erase(std::remove_if(targets.begin(), targets.end(), in_trash), targets.end());
    if (targets.empty()) return 0;
  }

  switch (action) {
    case BulkAction::MarkRead:
    case BulkAction::MarkUnread: {
      mark_present(document, id_texts(targets));
      const AccountEntry* account = active_entry();
      const bool read = action == BulkAction::MarkRead;
      const bool listed = list_current();
      for (const auto& id : targets) mailbox.set_read(id, read);
      list_settle(listed);
      dispatch_for(document, id_texts(targets), [read](auto run) { return set_read_action(std::move(run), read); });
      if (account) {
        for (const auto& id : targets) {
          queue(AppRequest::Engine{EngineCommand::sync_flags(account->config, *mailbox.find(id))});
        }
      }
      needs_redraw = true;
      return targets.size();
    }
    case BulkAction::Archive: move_all(document, targets, FolderRole::Archive); break;
    case BulkAction::Trash: move_all(document, targets, FolderRole::Trash); break;
    case BulkAction::Purge: purge_all(document, targets); break;
  }
  bulk_selection.clear();
  // The selection stays where it was while it is still listed.
  if (!selected || !entry_of(*selected)) selected = first_visible();
  needs_redraw = true;
  return targets.size();
}

std::optional<MessageId> MailState::first_visible() const {
  const auto& entries = visible_sequence();
  if (entries.empty()) return std::nullopt;
  return entries.front().id;
}

bool MailState::open_message(qdoc::Document* document, const MessageId& id) {
  const MailMessage* message = mailbox.find(id);
  // Opening selects the message and clears the preview. It switches the list to the message's
  // folder unless the list already shows it, and marks an unread message read.
  if (message == nullptr) return false;
  show_listing_of(*message);
  selected = id;
  preview.reset();
  if (!message->read) set_read(document, id, true);
  queue(AppRequest::ShowDetail{});
  needs_redraw = true;
  return true;
}

bool MailState::preview_message(const MessageId& id) {
  const MailMessage* message = mailbox.find(id);
  // A preview selects and shows the message like open_message, but leaves its read flag unchanged.
  if (message == nullptr) return false;
  show_listing_of(*message);
  selected = id;
  preview = id;
  queue(AppRequest::ShowDetail{});
  needs_redraw = true;
  return true;
}

void MailState::show_listing_of(const MailMessage& message) {
  // The list stays as it is when it shows the message (a search, Starred); otherwise its folder.
  if (entry_of(message.id)) return;
  current_folder = message.folder;
  current_custom = message.custom_folder;
  search_query.clear();
}

void MailState::select_all() {
  set_bulk_mode(true);
  bulk_selection.clear();
  // Conversation entries are marked by their listed id. bulk_targets later expands each one to the
  // whole conversation.
  for (const VisibleEntry& entry : visible_sequence()) {
    if (mailbox.contains(entry.id)) bulk_selection.push_back(entry.id);
  }
  needs_redraw = true;
}

void MailState::select_folder(FolderRole role, bool return_to_list) {
  // Choosing FolderRole::Custom here does nothing; custom folders go through select_custom_folder.
  if (role == FolderRole::Custom) return;  // a custom folder is chosen by its id
  current_folder = role;
  current_custom.clear();
  search_query.clear();
  // The selection is the first conversation's last id, or none in an empty folder. A refresh of
  // the folder is queued with the current account.
  selected = first_conversation_message(role);
  queue_refresh();
  if (return_to_list) queue(AppRequest::ShowList{});
  needs_redraw = true;
}

void MailState::select_custom_folder(std::string folder_id, bool return_to_list) {
  if (folder_id.empty()) return;
  current_folder = FolderRole::Custom;
  current_custom = std::move(folder_id);
  search_query.clear();
  selected = first_conversation_message(current_folder, current_custom);
  queue_refresh();
  if (return_to_list) queue(AppRequest::ShowList{});
  needs_redraw = true;
}

void MailState::set_search_query(std::string query) {
  search_query = std::move(query);
  // The selection jumps to the first entry of the new listing, or to none when nothing matches.
  const auto& entries = visible_sequence();
  selected = entries.empty() ? std::nullopt : std::optional<MessageId>(entries.front().id);
  needs_redraw = true;
}

void MailState::queue_refresh() {
  // Without an active account, no refresh is queued.
  if (const AccountEntry* account = active_entry()) {
    queue(AppRequest::Engine{EngineCommand::fetch_folder(account->config, current_folder, current_custom)});
  }
}

void MailState::reset_selection(bool changed_was_selected) {
  // The list starts again at its top: the newest message of the folder's first conversation,
  // whatever the search shows.
  selected = first_conversation_message(current_folder, current_custom);
  needs_redraw = true;
  // The compact arrangement returns to the list only when the message being shown was the one that
  // changed.
  if (changed_was_selected && compact && detail_open) queue(AppRequest::ShowList{});
}

// --- selection and bulk mode -------------------------------------------------------------------

void MailState::step_selection(int step) {
  const auto& entries = visible_sequence();
  if (entries.empty()) return;
  // The entry that stands for the selected message (its conversation, or the match itself).
  const std::size_t position = selected ? entry_of(*selected).value_or(0) : 0;
  const auto last = static_cast<std::ptrdiff_t>(entries.size()) - 1;
  const auto next = std::clamp(static_cast<std::ptrdiff_t>(position) + step, std::ptrdiff_t{0}, last);
  selected = entries[static_cast<std::size_t>(next)].id;
  needs_redraw = true;
}

void MailState::set_bulk_mode(bool on) {
  bulk_mode = on;
  // Entering bulk mode closes the search; leaving it clears the marks.
  if (on) {
    search_active = false;
    focus_search = false;
  } else {
    bulk_selection.clear();
  }
  needs_redraw = true;
}

void MailState::toggle_bulk_mark(const MessageId& id) {
  // Marking a message turns bulk mode on. A second toggle on the same id removes its mark.
  if (!mailbox.contains(id)) return;
  if (!bulk_mode) set_bulk_mode(true);
  const auto it = std::find(bulk_selection.begin(), bulk_selection.end(), id);
  if (it != bulk_selection.end()) {
    bulk_selection.erase(it);
  } else {
    bulk_selection.push_back(id);
  }
  needs_redraw = true;
}

bool MailState::is_bulk_marked(const MessageId& id) const {
  return std::find(bulk_selection.begin(), bulk_selection.end(), id) != bulk_selection.end();
}

PurgeCheck MailState::check_purge() const {
  // The check has two passes. First, every marked id must exist and be in Trash. Then every
  // message a marked conversation stands for must be in Trash too. On success, it returns the
  // expanded count.
  if (bulk_selection.empty()) return PurgeRefusal{kPurgeNeedsSelection};
  for (const auto& id : bulk_selection) {
    const MailMessage* message = mailbox.find(id);
    if (message == nullptr || message->folder != FolderRole::Trash) return PurgeRefusal{kPurgeNeedsAllTrash};
  }
  // The confirmation counts every message a marked conversation stands for.
  const std::vector<MessageId> targets = bulk_targets();
  for (const auto& id : targets) {
    if (mailbox.find(id)->folder != FolderRole::Trash) return PurgeRefusal{kPurgeNeedsAllTrash};
  }
  return targets.size();
}

// --- context menu ------------------------------------------------------------------------------

std::vector<MessageAction> MailState::context_menu_items(const MessageId& id) const {
  std::vector<MessageAction> items{MessageAction::Reply,      MessageAction::ReplyAll,   MessageAction::Forward,
                                   MessageAction::ToggleRead, MessageAction::ToggleStar, MessageAction::Archive,
                                   MessageAction::Delete,     MessageAction::MoveTo};
  const MailMessage* message = mailbox.find(id);
  // Move to Inbox is offered only for a known message outside the Inbox. Mark as junk is always
  // the last item.
  if (message && message->folder != FolderRole::Inbox) items.push_back(MessageAction::MoveToInbox);
  items.push_back(MessageAction::MarkJunk);
  return items;
}

std::string_view MailState::context_menu_label(const MessageId& id, MessageAction action) const {
  const MailMessage* message = mailbox.find(id);
  // An unknown message is labelled as unread and unstarred.
  return message_action_label(action, message && message->read, message && message->starred);
}

}  // namespace vemo::mail
