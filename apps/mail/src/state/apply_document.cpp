// Applying the local document over the mailbox model.
#include "state/apply_document.hpp"

#include <string_view>
#include <unordered_set>

namespace vemo::mail {
namespace {

// The document's top-level maps that hold per-message entries (see mail_document.hpp).
constexpr std::string_view kFlags = "flags";
constexpr std::string_view kMessages = "messages";

std::optional<qdoc::ObjId> top_map(const qdoc::Document& store, std::string_view key) {
  auto v = store.map_get(qdoc::ObjId::root(), key);
  return v ? v->as_map() : std::nullopt;
}

// Above this share of the model, one ordered walk over every message costs less than looking the
// changed ones up one by one.
constexpr std::size_t kIncrementalShare = 4;

// The full pass over the document's records of the model's messages `ids`.
void apply_records(const std::vector<MessageId>& ids, const std::vector<MailDocument::MessageRecord>& records,
                   MailboxModel& model) {
  std::vector<MessageId> withdrawn;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (records[i].withdrawn) withdrawn.push_back(ids[i]);
  }
  model.remove_all(withdrawn);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!records[i].withdrawn && records[i].state) model.apply_local_state(ids[i], *records[i].state);
  }
}

}  // namespace

void apply_to_model(const MailDocument& doc, MailboxModel& model) {
  const std::vector<MessageId> ids = model.order();
  apply_records(ids, doc.message_records(ids), model);
}

// A message whose document entries and model record are both unchanged since the last pass still
// holds what that pass gave it, so visiting only the changed ones gives what a full pass gives.
bool DocumentApplier::apply_changes(const MailDocument& doc, MailboxModel& model, std::optional<qdoc::ObjId> flags,
                                    std::optional<qdoc::ObjId> messages) const {
  const qdoc::Document& store = doc.document();
  if (flags != flags_ || messages != messages_) return false;
  std::vector<std::string> keys;
  for (const auto& map : {flags, messages}) {
    if (!map) continue;
    auto changed = store.map_keys_changed_since(*map, mark_);
    if (!changed) return false;
    keys.insert(keys.end(), std::make_move_iterator(changed->begin()), std::make_move_iterator(changed->end()));
  }
  auto model_changes = model.changes_since(revision_);
  if (!model_changes) return false;
  if ((keys.size() + model_changes->changed.size()) * kIncrementalShare > model.size() + 64) return false;

  std::unordered_set<MessageId> seen;
  std::vector<MessageId> ids;
  const auto visit = [&](const MessageId& id) {
    if (model.contains(id) && seen.insert(id).second) ids.push_back(id);
  };
  for (const auto& key : keys) {
    // Entries are keyed by the lower-case id text; any other key names no message of the model.
    auto id = Uuid::parse(key);
    if (id && message_id_text(*id) == key) visit(*id);
  }
  for (const auto& id : model_changes->changed) visit(id);

  std::vector<MessageId> withdrawn;
  for (const auto& id : ids) {
    const std::string text = message_id_text(id);
    if (doc.is_withdrawn(text)) {
      withdrawn.push_back(id);
    } else if (auto state = doc.local_state(text)) {
      model.apply_local_state(id, *state);
    }
  }
  model.remove_all(withdrawn);
  return true;
}

void DocumentApplier::seed_and_apply(MailDocument& doc, MailboxModel& model) {
  const std::vector<MessageId> ids = model.order();
  const auto records = doc.message_records(ids);
  apply_records(ids, records, model);
  std::vector<MessageId> unseeded;
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!records[i].withdrawn && !records[i].seeded()) unseeded.push_back(ids[i]);
  // Seeding writes only what the document lacks, from the model that already shows what it has:
  // afterwards document and model agree on every message.
  for (const MessageId& id : unseeded)
    if (const MailMessage* message = model.find(id)) doc.seed_from_message(*message);
  const qdoc::Document& store = doc.document();
  mark_ = store.edit_mark();
  revision_ = model.revision();
  flags_ = top_map(store, kFlags);
  messages_ = top_map(store, kMessages);
  applied_ = true;
}

bool DocumentApplier::apply(const MailDocument& doc, MailboxModel& model) {
  const qdoc::Document& store = doc.document();
  if (applied_ && store.edit_mark() == mark_ && model.revision() == revision_) return false;
  const auto flags = top_map(store, kFlags);
  const auto messages = top_map(store, kMessages);
  if (!applied_ || !apply_changes(doc, model, flags, messages)) apply_to_model(doc, model);
  mark_ = store.edit_mark();
  revision_ = model.revision();
  flags_ = flags;
  messages_ = messages;
  applied_ = true;
  return true;
}

}  // namespace vemo::mail
