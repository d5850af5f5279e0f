// Applying the local document over the mailbox model.
#include "state/apply_document.hpp"

namespace vemo::mail {

void apply_to_model(const MailDocument& doc, MailboxModel& model) {
  const std::vector<MessageId> ids = model.order();
  const auto records = doc.message_records(ids);
  std::vector<MessageId> withdrawn;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (records[i].withdrawn) withdrawn.push_back(ids[i]);
  }
  model.remove_all(withdrawn);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!records[i].withdrawn && records[i].state) model.apply_local_state(ids[i], *records[i].state);
  }
}

bool DocumentApplier::apply(const MailDocument& doc, MailboxModel& model) {
  qdoc::VersionVector version = doc.document().version();
  if (applied_ && version == version_ && model.revision() == revision_) return false;
  apply_to_model(doc, model);
  version_ = std::move(version);
  revision_ = model.revision();
  applied_ = true;
  return true;
}

}  // namespace vemo::mail
