// Applying the local document over the mailbox model.
#include "state/apply_document.hpp"

namespace vemo::mail {

void apply_to_model(const MailDocument& doc, MailboxModel& model) {
  std::vector<MessageId> withdrawn;
  std::vector<std::pair<MessageId, std::string>> kept;
  kept.reserve(model.size());
  for (const auto& id : model.order()) {
    std::string text = message_id_text(id);
    if (doc.is_withdrawn(text)) {
      withdrawn.push_back(id);
    } else {
      kept.emplace_back(id, std::move(text));
    }
  }
  model.remove_all(withdrawn);
  for (const auto& [id, text] : kept) {
    if (auto state = doc.local_state(text)) model.apply_local_state(id, *state);
  }
}

}  // namespace vemo::mail
