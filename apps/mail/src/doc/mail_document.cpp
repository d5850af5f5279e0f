// The mail schema over the replicated document (see mail_document.hpp for the layout).
#include "doc/mail_document.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "doc/invitation.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

using qdoc::Document;
using qdoc::ObjId;
using qdoc::ObjType;
using qdoc::Value;

// Multi-write operations group their writes into one change. They don't commit explicitly: inside
// an action's outer batch, the change must be stored once, when the outer batch ends.

constexpr std::string_view kFlags = "flags";
constexpr std::string_view kMessages = "messages";
constexpr std::string_view kFolders = "folders";
constexpr std::string_view kDraft = "draft";
constexpr std::string_view kAppends = "appends";
constexpr std::string_view kDrafts = "drafts";
constexpr std::string_view kChanges = "changes";
constexpr std::string_view kDraftTextKeys[] = {"to", "cc", "bcc", "subject", "body"};
constexpr std::string_view kDraftKeys[] = {"to", "cc", "bcc", "subject", "body", "html_body", "calendar_ics",
                                           "attachments", "in_reply_to", "references"};

// Only an object of the requested kind counts: a scalar or an object of the other kind under the
// key gives nullopt, as absence does.
std::optional<ObjId> child(const Document& doc, ObjId map, std::string_view key, ObjType type) {
  auto v = doc.map_get(map, key);
  if (!v) return std::nullopt;
  return type == ObjType::map ? v->as_map() : v->as_list();
}

std::optional<bool> get_bool(const Document& doc, ObjId map, std::string_view key) {
  auto v = doc.map_get(map, key);
  return v ? v->as_bool() : std::nullopt;
}

// A value that isn't text gives nullopt, the same as an absent key.
std::optional<std::string> get_text(const Document& doc, ObjId map, std::string_view key) {
  auto v = doc.map_get(map, key);
  if (!v) return std::nullopt;
  auto t = v->as_text();
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

// Storage failures of single writes can't be returned (document operations report nothing), but
// they must not vanish either.
void check(const Result<void>& r, std::string_view what) {
  // Logged with the operation name so the failing write can be traced.
  if (!r) log::error("mail: could not write the local document", {{"operation", std::string(what)}, {"error", r.error().message}});
}

// "Ensure": the object of the wanted kind under the key, created when absent or of another kind.
std::optional<ObjId> ensure(Document& doc, ObjId map, std::string_view key, ObjType type) {
  // A value of another kind under the key is overwritten by the new object; a failure is logged
  // and the caller gets nullopt.
  if (auto existing = child(doc, map, key, type)) return existing;
  auto created = doc.map_put_object(map, key, type);
  if (!created) {
    log::error(type == ObjType::map ? "put_object map never fails" : "put_object list never fails",
               {{"error", created.error().message}});
    return std::nullopt;
  }
  return *created;
}

// Creates the root "flags" map and the message's entry on demand, so setters work on an empty
// document.
std::optional<ObjId> flags_entry(Document& doc, std::string_view id) {
  auto flags = ensure(doc, ObjId::root(), kFlags, ObjType::map);
  if (!flags) return std::nullopt;
  return ensure(doc, *flags, id, ObjType::map);
}

// Read-only counterpart of flags_entry: writes nothing and gives nullopt when either level is
// missing.
std::optional<ObjId> existing_flags_entry(const Document& doc, std::string_view id) {
  auto flags = child(doc, ObjId::root(), kFlags, ObjType::map);
  if (!flags) return std::nullopt;
  return child(doc, *flags, id, ObjType::map);
}

std::optional<ObjId> existing_message_entry(const Document& doc, std::string_view id) {
  auto messages = child(doc, ObjId::root(), kMessages, ObjType::map);
  if (!messages) return std::nullopt;
  return child(doc, *messages, id, ObjType::map);
}

// The labels list lives under the message's flags entry and is created, with that entry, when
// absent.
std::optional<ObjId> labels_list(Document& doc, std::string_view id) {
  auto entry = flags_entry(doc, id);
  if (!entry) return std::nullopt;
  return ensure(doc, *entry, "labels", ObjType::list);
}

// When the entry can't be made the write is skipped; ensure has already logged the failure.
void put_flag(Document& doc, std::string_view id, std::string_view key, const Value& value) {
  if (auto entry = flags_entry(doc, id)) check(doc.map_put(*entry, key, value), key);
}

}  // namespace

// nullopt both when the message has no flags entry and when "read" is unset or not a boolean, so
// callers can tell unset from false.
std::optional<bool> MailDocument::get_read(std::string_view id) const {
  auto entry = existing_flags_entry(doc_, id);
  return entry ? get_bool(doc_, *entry, "read") : std::nullopt;
}

std::optional<bool> MailDocument::get_starred(std::string_view id) const {
  auto entry = existing_flags_entry(doc_, id);
  return entry ? get_bool(doc_, *entry, "starred") : std::nullopt;
}

// Goes through local_state so a custom folder id counts only while it is still a key of "folders".
std::optional<FolderRole> MailDocument::get_folder(std::string_view id) const {
  auto state = local_state(id);
  return state ? state->folder : std::nullopt;
}

// Non-text items are skipped; a missing list gives the same empty result as a list with no labels.
std::vector<std::string> MailDocument::get_labels(std::string_view id) const {
  std::vector<std::string> labels;
  auto entry = existing_flags_entry(doc_, id);
  auto list = entry ? child(doc_, *entry, "labels", ObjType::list) : std::nullopt;
  if (!list) return labels;
  for (const auto& v : doc_.list_values(*list)) {
    if (auto t = v.as_text()) labels.emplace_back(*t);
  }
  return labels;
}

namespace {

// A "folder" text is a role key, or the id of an entry of the "folders" map (a custom folder).
LocalState read_local_state(const Document& doc, ObjId entry, const std::optional<ObjId>& folders) {
  // Each field is read independently; fields the entry lacks stay unset in the result.
  LocalState state;
  state.read = get_bool(doc, entry, "read");
  state.starred = get_bool(doc, entry, "starred");
  if (auto v = doc.map_get(entry, "folder")) {
    if (auto folder = v->as_text()) {
      state.folder = parse_folder_role(*folder);
      // A role key wins; any other text becomes Custom only when non-empty and still a key of
      // "folders", so the id of a deleted folder leaves the folder unset.
      if (!state.folder && !folder->empty() && folders && doc.map_contains(*folders, *folder)) {
        state.folder = FolderRole::Custom;
        state.custom_folder.assign(*folder);
      }
    }
  }
  // Labels stay nullopt when there is no list, which keeps "never set" apart from an empty list.
  if (auto list = child(doc, entry, "labels", ObjType::list)) {
    state.labels.emplace();
    for (const auto& v : doc.list_values(*list)) {
      if (auto t = v.as_text()) state.labels->emplace_back(*t);
    }
  }
  return state;
}

bool read_withdrawn(const Document& doc, ObjId entry) {
  // Withdrawn when "purged" is true or "present" is explicitly false; an absent "present" does not
  // count.
  return get_bool(doc, entry, "purged") == true || get_bool(doc, entry, "present") == false;
}

// The id text written into a 36-character buffer: no allocation per message on the bulk path.
void write_id_text(const MessageId& id, char* buf) {
  // Writes 32 lowercase hex digits with a dash before bytes 4, 6, 8 and 10, filling all 36 bytes
  // with no terminator; a byte 0xAB gives "ab". message_records finds only entries keyed in
  // exactly this form.
  constexpr char kHex[] = "0123456789abcdef";
  std::size_t out = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[out++] = '-';
    buf[out++] = kHex[id.bytes[i] >> 4];
    buf[out++] = kHex[id.bytes[i] & 0xF];
  }
}

}  // namespace

std::optional<LocalState> MailDocument::local_state(std::string_view id) const {
  auto entry = existing_flags_entry(doc_, id);
  if (!entry) return std::nullopt;
  return read_local_state(doc_, *entry, child(doc_, ObjId::root(), kFolders, ObjType::map));
}

std::vector<MailDocument::MessageRecord> MailDocument::message_records(const std::vector<MessageId>& ids) const {
  // Record i always answers ids[i]; an id with no entries keeps the default record.
  std::vector<MessageRecord> records(ids.size());
  const auto flags = child(doc_, ObjId::root(), kFlags, ObjType::map);
  const auto messages = child(doc_, ObjId::root(), kMessages, ObjType::map);
  const auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  // With neither map present there is nothing to look up, so every record stays default.
  if (!flags && !messages) return records;
  // The store's maps are ordered by key: looking the ids up in ascending order of their texts
  // walks neighbouring nodes, which is several times faster than random order on large maps.
  struct Lookup {
    std::array<char, 36> text;
    std::size_t index;
  };
  std::vector<Lookup> lookups(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    write_id_text(ids[i], lookups[i].text.data());
    lookups[i].index = i;
  }
  // The index travels with each text, so results land at their input positions whatever the sorted
  // order.
  std::sort(lookups.begin(), lookups.end(), [](const Lookup& a, const Lookup& b) { return a.text < b.text; });
  for (const Lookup& l : lookups) {
    const std::string_view text(l.text.data(), l.text.size());
    MessageRecord& record = records[l.index];
    if (messages) {
      if (auto entry = child(doc_, *messages, text, ObjType::map)) {
        record.withdrawn = read_withdrawn(doc_, *entry);
        // Present only when not withdrawn and "present" is explicitly true.
        record.present = !record.withdrawn && get_bool(doc_, *entry, "present") == true;
      }
    }
    // A withdrawn message gets no local state: its flags entry is not read.
    if (flags && !record.withdrawn) {
      if (auto entry = child(doc_, *flags, text, ObjType::map)) record.state = read_local_state(doc_, *entry, folders);
    }
  }
  return records;
}

void MailDocument::set_read(std::string_view id, bool read) { put_flag(doc_, id, "read", read); }
void MailDocument::set_starred(std::string_view id, bool starred) { put_flag(doc_, id, "starred", starred); }
// A Custom role with an empty id writes nothing and leaves the previous folder; a custom id is
// written as it is and is recognised on reading only while "folders" holds it.
void MailDocument::set_folder(std::string_view id, FolderRole role, std::string_view custom_folder) {
  if (role == FolderRole::Custom) {
    if (!custom_folder.empty()) put_flag(doc_, id, "folder", custom_folder);
    return;
  }
  put_flag(doc_, id, "folder", folder_role_key(role));
}

void MailDocument::add_label(std::string_view id, std::string_view label) {
  // Empty labels are ignored and a label already listed is not added again, so the list keeps each
  // label once; a new one goes at the end.
  if (label.empty()) return;
  auto list = labels_list(doc_, id);
  if (!list) return;
  const auto values = doc_.list_values(*list);
  for (const auto& v : values) {
    if (v.as_text() == label) return;
  }
  check(doc_.list_insert(*list, values.size(), label), "add_label");
}

// Only the first matching item is removed.
void MailDocument::remove_label(std::string_view id, std::string_view label) {
  auto list = labels_list(doc_, id);
  if (!list) return;
  const auto values = doc_.list_values(*list);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].as_text() == label) {
      check(doc_.list_remove(*list, i), "remove_label");
      return;
    }
  }
}

void MailDocument::mark_present(std::string_view id) {
  // An empty id is ignored.
  if (id.empty()) return;
  auto messages = ensure(doc_, ObjId::root(), kMessages, ObjType::map);
  if (!messages) return;
  auto entry = ensure(doc_, *messages, id, ObjType::map);
  if (!entry) return;
  // A purged message stays purged: this never sets it present again.
  if (get_bool(doc_, *entry, "purged") == true) return;
  // Re-seeding a known message writes nothing: the log grows only with real changes.
  if (get_bool(doc_, *entry, "present") != true) check(doc_.map_put(*entry, "present", true), "mark_present");
  // Also creates the flags entry, so local_state answers for the message even before any flag is
  // set.
  flags_entry(doc_, id);
}

// The entry is created when unknown, so a purge recorded before the message is seeded still stops
// mark_present later.
void MailDocument::purge(std::string_view id) {
  auto messages = ensure(doc_, ObjId::root(), kMessages, ObjType::map);
  if (!messages) return;
  auto entry = ensure(doc_, *messages, id, ObjType::map);
  if (!entry) return;
  // Groups the two writes into one change; both are written so that read_withdrawn and is_present
  // agree.
  Document::Batch batch(doc_);
  check(doc_.map_put(*entry, "purged", true), "purge");
  check(doc_.map_put(*entry, "present", false), "purge");
}

// The messages entry decides when it exists; without one, having a flags entry is enough to count
// as present.
bool MailDocument::is_present(std::string_view id) const {
  if (auto entry = existing_message_entry(doc_, id)) {
    return get_bool(doc_, *entry, "purged") != true && get_bool(doc_, *entry, "present") == true;
  }
  return existing_flags_entry(doc_, id).has_value();
}

bool MailDocument::is_withdrawn(std::string_view id) const {
  auto entry = existing_message_entry(doc_, id);
  return entry && read_withdrawn(doc_, *entry);
}

std::vector<std::string> MailDocument::custom_folders() const {
  auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  if (!folders) return {};
  return doc_.map_keys(*folders);  // the store gives ascending byte order
}

std::vector<MailFolder> MailDocument::custom_folder_entries() const {
  std::vector<MailFolder> out;
  auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  if (!folders) return out;
  for (auto& key : doc_.map_keys(*folders)) {
    auto name = get_text(doc_, *folders, key);
    // A name that isn't text shows as an empty string.
    out.push_back({std::move(key), name.value_or("")});
  }
  return out;
}

bool MailDocument::has_custom_folder(std::string_view id) const {
  auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  // An empty id never names a custom folder.
  return folders && !id.empty() && doc_.map_contains(*folders, id);
}

// The empty id is refused because read_local_state never takes empty text as a custom folder; an
// existing id gets its name overwritten.
void MailDocument::create_folder(std::string_view id, std::string_view name) {
  if (id.empty()) return;
  if (auto folders = ensure(doc_, ObjId::root(), kFolders, ObjType::map)) {
    check(doc_.map_put(*folders, id, name), "create_folder");
  }
}

// Only an existing folder is renamed; an unknown id is not created.
void MailDocument::rename_folder(std::string_view id, std::string_view name) {
  auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  if (folders && doc_.map_contains(*folders, id)) check(doc_.map_put(*folders, id, name), "rename_folder");
}

void MailDocument::delete_folder(std::string_view id) {
  auto folders = child(doc_, ObjId::root(), kFolders, ObjType::map);
  if (folders && doc_.map_contains(*folders, id)) check(doc_.map_remove(*folders, id), "delete_folder");
}

namespace {

// Missing text fields read as empty strings; an invitation failing the frame check is dropped;
// attachment text that doesn't decode leaves the default list; threading is cleaned once both of
// its fields are read.
DraftData read_draft(const Document& doc, ObjId map) {
  DraftData draft;
  std::string* texts[] = {&draft.to, &draft.cc, &draft.bcc, &draft.subject, &draft.body};
  for (std::size_t i = 0; i < std::size(kDraftTextKeys); ++i) {
    *texts[i] = get_text(doc, map, kDraftTextKeys[i]).value_or("");
  }
  draft.html_body = get_text(doc, map, "html_body");
  auto ics = get_text(doc, map, "calendar_ics");
  if (ics && is_acceptable_invitation(*ics)) draft.calendar_ics = std::move(ics);
  if (auto attachments = get_text(doc, map, "attachments")) {
    if (auto decoded = decode_draft_attachments(*attachments)) {
      draft.attachments = clean_draft_attachments(*decoded);
    }
  }
  draft.in_reply_to = get_text(doc, map, "in_reply_to");
  draft.references = get_text(doc, map, "references");
  clean_draft_threading(draft);
  return draft;
}

// Every field is the saved draft's own: one it lacks (an HTML body, an invitation, threading) is
// removed, so an older draft's HTML never stands in for a plain one.
Result<void> write_draft(Document& doc, ObjId map, const DraftData& draft) {
  // Starts as success; keep_first keeps only the first failure while every later write still runs.
  Result<void> written;
  auto keep_first = [&](Result<void> r) {
    if (!r && written) written = std::move(r);
  };
  const std::string* texts[] = {&draft.to, &draft.cc, &draft.bcc, &draft.subject, &draft.body};
  for (std::size_t i = 0; i < std::size(kDraftTextKeys); ++i) {
    keep_first(doc.map_put(map, kDraftTextKeys[i], *texts[i]));
  }
  if (draft.html_body) {
    keep_first(doc.map_put(map, "html_body", *draft.html_body));
  } else if (doc.map_contains(map, "html_body")) {
    keep_first(doc.map_remove(map, "html_body"));
  }
  // An invitation failing the frame check is removed rather than stored, the same rule load_draft
  // applies.
  if (draft.calendar_ics && is_acceptable_invitation(*draft.calendar_ics)) {
    keep_first(doc.map_put(map, "calendar_ics", *draft.calendar_ics));
  } else if (doc.map_contains(map, "calendar_ics")) {
    keep_first(doc.map_remove(map, "calendar_ics"));
  }
  // Always written, even when empty, so a previous draft's attachments never survive.
  keep_first(doc.map_put(map, "attachments", encode_draft_attachments(clean_draft_attachments(draft.attachments))));
  // The threading belongs to the message being written: a new draft in the same slot has none.
  for (auto [key, value] : {std::pair{"in_reply_to", &draft.in_reply_to}, std::pair{"references", &draft.references}}) {
    if (*value) {
      keep_first(doc.map_put(map, key, **value));
    } else if (doc.map_contains(map, key)) {
      keep_first(doc.map_remove(map, key));
    }
  }
  return written;
}

}  // namespace

// No draft map gives an empty default draft.
DraftData MailDocument::load_draft() const {
  auto map = child(doc_, ObjId::root(), kDraft, ObjType::map);
  if (!map) return {};
  return read_draft(doc_, *map);
}

Result<void> MailDocument::save_draft(const DraftData& draft) {
  // The commit's failure is returned only when every write succeeded, so the first failure is what
  // the caller sees.
  Document::Batch batch(doc_);
  auto map = ensure(doc_, ObjId::root(), kDraft, ObjType::map);
  if (!map) return fail(Error("the draft could not be recorded"));
  Result<void> written = write_draft(doc_, *map, draft);
  if (auto committed = batch.commit(); !committed && written) written = std::move(committed);
  check(written, "save_draft");
  return written;
}

std::vector<MailDocument::StoredDraft> MailDocument::stored_drafts() const {
  std::vector<StoredDraft> out;
  auto drafts = child(doc_, ObjId::root(), kDrafts, ObjType::map);
  if (!drafts) return out;
  // Entries stored_draft refuses, whether not a map or with a malformed message id, are skipped.
  for (auto& key : doc_.map_keys(*drafts)) {
    if (auto entry = stored_draft(key)) out.push_back(std::move(*entry));
  }
  return out;
}

// True as soon as the drafts map exists, even when it holds no entries.
bool MailDocument::keeps_stored_drafts() const { return child(doc_, ObjId::root(), kDrafts, ObjType::map).has_value(); }

std::optional<MailDocument::StoredDraft> MailDocument::stored_draft(std::string_view key) const {
  auto drafts = child(doc_, ObjId::root(), kDrafts, ObjType::map);
  auto entry = drafts ? child(doc_, *drafts, key, ObjType::map) : std::nullopt;
  if (!entry) return std::nullopt;
  StoredDraft out;
  out.key = std::string(key);
  out.draft = read_draft(doc_, *entry);
  out.message_id = get_text(doc_, *entry, "message_id").value_or("");
  out.account = get_text(doc_, *entry, "account").value_or("");
  out.stored = get_bool(doc_, *entry, "stored") == true;
  // "<…>" of printable ASCII: what reaches a header and an IMAP search.
  const std::string& id = out.message_id;
  // "<a@b>" passes; "<>" fails the length test, and "<a b>" fails because a space is not above '
  // '.
  const bool well_formed = id.size() > 2 && id.front() == '<' && id.back() == '>' &&
                           std::all_of(id.begin() + 1, id.end() - 1,
                                       [](char c) { return c > ' ' && c < 0x7f && c != '<' && c != '>'; });
  if (!well_formed) return std::nullopt;
  return out;
}

// Draft fields go first, then the three entry fields; the braced list evaluates all three writes,
// left to right, before the loop, so each is attempted and the first failure wins.
Result<void> MailDocument::save_stored_draft(const StoredDraft& draft) {
  Document::Batch batch(doc_);
  auto drafts = ensure(doc_, ObjId::root(), kDrafts, ObjType::map);
  auto entry = drafts ? ensure(doc_, *drafts, draft.key, ObjType::map) : std::nullopt;
  if (!entry) return fail(Error("the draft could not be recorded"));
  Result<void> written = write_draft(doc_, *entry, draft.draft);
  for (auto r : {doc_.map_put(*entry, "message_id", draft.message_id), doc_.map_put(*entry, "account", draft.account),
                 doc_.map_put(*entry, "stored", draft.stored)})
    if (!r && written) written = std::move(r);
  if (auto committed = batch.commit(); !committed && written) written = std::move(committed);
  check(written, "save_stored_draft");
  return written;
}

// Only an existing entry is marked; an unknown key is ignored.
void MailDocument::mark_draft_stored(std::string_view key) {
  auto drafts = child(doc_, ObjId::root(), kDrafts, ObjType::map);
  auto entry = drafts ? child(doc_, *drafts, key, ObjType::map) : std::nullopt;
  if (entry) check(doc_.map_put(*entry, "stored", true), "mark_draft_stored");
}

void MailDocument::remove_stored_draft(std::string_view key) {
  auto drafts = child(doc_, ObjId::root(), kDrafts, ObjType::map);
  if (drafts && doc_.map_contains(*drafts, key)) check(doc_.map_remove(*drafts, key), "remove_stored_draft");
}

// Removes every draft key, leaving an empty map behind; the map is created when absent, and keys
// outside the draft list stay.
void MailDocument::clear_draft() {
  Document::Batch batch(doc_);
  auto map = ensure(doc_, ObjId::root(), kDraft, ObjType::map);
  if (!map) return;
  for (auto key : kDraftKeys) {
    if (doc_.map_contains(*map, key)) check(doc_.map_remove(*map, key), "clear_draft");
  }
}

// Entries come in key order; an entry missing its account or content or with an unknown folder
// role is skipped, while message_id and subject may be empty.
std::vector<MailDocument::PendingAppend> MailDocument::pending_appends() const {
  std::vector<PendingAppend> out;
  auto appends = child(doc_, ObjId::root(), kAppends, ObjType::map);
  if (!appends) return out;
  for (auto& key : doc_.map_keys(*appends)) {
    auto entry = child(doc_, *appends, key, ObjType::map);
    if (!entry) continue;
    PendingAppend append;
    append.key = std::move(key);
    append.account = get_text(doc_, *entry, "account").value_or("");
    append.content = get_text(doc_, *entry, "content").value_or("");
    append.message_id = get_text(doc_, *entry, "message_id").value_or("");
    append.subject = get_text(doc_, *entry, "subject").value_or("");
    auto folder = parse_folder_role(get_text(doc_, *entry, "folder").value_or(""));
    if (append.account.empty() || append.content.empty() || !folder) continue;
    append.folder = *folder;
    out.push_back(std::move(append));
  }
  return out;
}

// An existing entry under the same key has these fields overwritten; a failed commit counts only
// after all write failures.
Result<void> MailDocument::add_pending_append(const PendingAppend& append) {
  Document::Batch batch(doc_);
  auto appends = ensure(doc_, ObjId::root(), kAppends, ObjType::map);
  auto entry = appends ? ensure(doc_, *appends, append.key, ObjType::map) : std::nullopt;
  if (!entry) return fail(Error("the message could not be recorded"));
  Result<void> written;
  auto keep_first = [&](Result<void> r) {
    if (!r && written) written = std::move(r);
  };
  keep_first(doc_.map_put(*entry, "account", append.account));
  keep_first(doc_.map_put(*entry, "folder", folder_role_key(append.folder)));
  keep_first(doc_.map_put(*entry, "content", append.content));
  keep_first(doc_.map_put(*entry, "message_id", append.message_id));
  keep_first(doc_.map_put(*entry, "subject", append.subject));
  keep_first(batch.commit());
  check(written, "add_pending_append");
  return written;
}

void MailDocument::remove_pending_append(std::string_view key) {
  auto appends = child(doc_, ObjId::root(), kAppends, ObjType::map);
  if (appends && doc_.map_contains(*appends, key)) check(doc_.map_remove(*appends, key), "remove_pending_append");
}

namespace {

// Order must match the ChangeKind enumerators: the index is cast to the kind when reading and back
// when writing.
constexpr std::string_view kChangeKinds[] = {"flags", "move", "purge"};

std::string_view change_kind_key(MailDocument::ChangeKind kind) { return kChangeKinds[static_cast<std::size_t>(kind)]; }

// Id "x" and a move give "x/move", so a message holds at most one pending change of each kind.
std::string change_key(std::string_view id, MailDocument::ChangeKind kind) {
  return std::string(id) + "/" + std::string(change_kind_key(kind));
}

// A non-empty custom id wins over the role key; otherwise the role must parse, or the place is
// unreadable.
std::optional<std::pair<FolderRole, std::string>> read_place(const Document& doc, ObjId entry, std::string_view role_key,
                                                             std::string_view custom_key) {
  std::string custom = get_text(doc, entry, custom_key).value_or("");
  if (!custom.empty()) return std::pair{FolderRole::Custom, std::move(custom)};
  auto role = parse_folder_role(get_text(doc, entry, role_key).value_or(""));
  if (!role) return std::nullopt;
  return std::pair{*role, std::string()};
}

}  // namespace

// Entries are skipped for an unknown kind, a missing account, id or message_id, a key disagreeing
// with id and kind, or an unreadable place; a move also needs a readable target.
std::vector<MailDocument::PendingChange> MailDocument::pending_changes() const {
  std::vector<PendingChange> out;
  auto changes = child(doc_, ObjId::root(), kChanges, ObjType::map);
  if (!changes) return out;
  for (auto& key : doc_.map_keys(*changes)) {
    auto entry = child(doc_, *changes, key, ObjType::map);
    if (!entry) continue;
    PendingChange change;
    const std::string kind = get_text(doc_, *entry, "kind").value_or("");
    const auto* listed = std::find(std::begin(kChangeKinds), std::end(kChangeKinds), kind);
    if (listed == std::end(kChangeKinds)) continue;
    change.kind = static_cast<ChangeKind>(listed - std::begin(kChangeKinds));
    change.account = get_text(doc_, *entry, "account").value_or("");
    change.id = get_text(doc_, *entry, "id").value_or("");
    change.message_id = get_text(doc_, *entry, "message_id").value_or("");
    if (change.account.empty() || change.id.empty() || change.message_id.empty()) continue;
    // Requiring the key to match its own id and kind means set_change_request and remove_change,
    // which build the same key, reach this entry.
    if (key != change_key(change.id, change.kind)) continue;
    auto value = doc_.map_get(*entry, "order");
    // A missing or non-integer order counts as 0 and sorts first.
    change.order = value ? value->as_int().value_or(0) : 0;
    change.request = get_text(doc_, *entry, "request").value_or("");
    change.subject = get_text(doc_, *entry, "subject").value_or("");
    auto place = read_place(doc_, *entry, "folder", "custom_folder");
    if (!place) continue;
    std::tie(change.folder, change.custom_folder) = std::move(*place);
    change.mailbox = get_text(doc_, *entry, "mailbox").value_or("");
    change.read = get_bool(doc_, *entry, "read") == true;
    change.starred = get_bool(doc_, *entry, "starred") == true;
    if (change.kind == ChangeKind::move) {
      auto target = read_place(doc_, *entry, "target", "target_folder");
      if (!target) continue;
      std::tie(change.target, change.target_folder) = std::move(*target);
      change.target_mailbox = get_text(doc_, *entry, "target_mailbox").value_or("");
    }
    out.push_back(std::move(change));
  }
  // A stable sort keeps key order among equal orders.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return out;
}

Result<void> MailDocument::record_change(const PendingChange& change) {
  std::int64_t last = 0;
  // The new change gets one more than the largest order held: with orders 3 and 7 held it gets 8,
  // with none it gets 1. Replacing a change of the same key moves it to the end.
  for (const PendingChange& held : pending_changes()) last = std::max(last, held.order);
  Document::Batch batch(doc_);
  auto changes = ensure(doc_, ObjId::root(), kChanges, ObjType::map);
  const std::string key = change_key(change.id, change.kind);
  // A fresh entry: nothing of the replaced change's fields stays behind.
  if (!changes) return fail(Error("the change could not be recorded"));
  // Unlike ensure, this always puts a new object under the key, replacing any earlier one.
  auto entry = doc_.map_put_object(*changes, key, ObjType::map);
  if (!entry) return fail(Error("the change could not be recorded: " + entry.error().message));
  Result<void> written;
  auto keep_first = [&](Result<void> r) {
    if (!r && written) written = std::move(r);
  };
  const auto put = [&](std::string_view name, const Value& value) { keep_first(doc_.map_put(*entry, name, value)); };
  put("account", change.account);
  put("kind", change_kind_key(change.kind));
  put("order", last + 1);
  put("request", change.request);
  put("id", change.id);
  put("message_id", change.message_id);
  put("subject", change.subject);
  put("folder", folder_role_key(change.folder));
  // An empty custom id for any other role keeps read_place from preferring it over the role key.
  put("custom_folder", change.folder == FolderRole::Custom ? change.custom_folder : std::string());
  put("mailbox", change.mailbox);
  put("read", change.read);
  put("starred", change.starred);
  if (change.kind == ChangeKind::move) {
    put("target", folder_role_key(change.target));
    put("target_folder", change.target == FolderRole::Custom ? change.target_folder : std::string());
    put("target_mailbox", change.target_mailbox);
  }
  keep_first(batch.commit());
  check(written, "record_change");
  return written;
}

// Only an existing entry is updated; nothing is created.
void MailDocument::set_change_request(std::string_view id, ChangeKind kind, std::string_view request) {
  auto changes = child(doc_, ObjId::root(), kChanges, ObjType::map);
  auto entry = changes ? child(doc_, *changes, change_key(id, kind), ObjType::map) : std::nullopt;
  if (entry) check(doc_.map_put(*entry, "request", request), "set_change_request");
}

void MailDocument::remove_change(std::string_view id, ChangeKind kind, std::string_view request) {
  auto changes = child(doc_, ObjId::root(), kChanges, ObjType::map);
  const std::string key = change_key(id, kind);
  auto entry = changes ? child(doc_, *changes, key, ObjType::map) : std::nullopt;
  // The stored request must match: when the change was recorded again under request "b", finishing
  // request "a" leaves it in place.
  if (!entry || get_text(doc_, *entry, "request").value_or("") != request) return;
  check(doc_.map_remove(*changes, key), "remove_change");
}

// Only entries that pending_changes accepts are visited, and those whose account matches are
// removed.
void MailDocument::remove_changes_of(std::string_view account) {
  auto changes = child(doc_, ObjId::root(), kChanges, ObjType::map);
  if (!changes) return;
  Document::Batch batch(doc_);
  for (const PendingChange& change : pending_changes())
    if (change.account == account) check(doc_.map_remove(*changes, change_key(change.id, change.kind)), "remove_changes_of");
}

// Local flags already set win: only an unset read, starred or folder is taken from the message.
void MailDocument::seed_from_message(const MailMessage& message) {
  const std::string id = message_id_text(message.id);
  // Every start seeds the whole cached mailbox again: a message seeded before, which would get no
  // write below, is recognised with one lookup of each of its two entries.
  if (auto entry = existing_message_entry(doc_, id);
      entry && get_bool(doc_, *entry, "purged") != true && get_bool(doc_, *entry, "present") == true) {
    if (auto flags = existing_flags_entry(doc_, id)) {
      const LocalState state = read_local_state(doc_, *flags, child(doc_, ObjId::root(), kFolders, ObjType::map));
      // The early return needs all three values set; any one missing falls through to the writes.
      if (state.read && state.starred && state.folder) return;
    }
  }
  // Groups the seeding writes into one change.
  Document::Batch batch(doc_);
  mark_present(id);
  if (!get_read(id)) set_read(id, message.read);
  if (!get_starred(id)) set_starred(id, message.starred);
  // A Custom folder with an empty id writes nothing here, leaving the folder unset.
  if (!get_folder(id)) set_folder(id, message.folder, message.custom_folder);
}

}  // namespace vemo::mail
