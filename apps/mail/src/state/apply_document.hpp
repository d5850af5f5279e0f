// Applying the local document over the mailbox model: local decisions win over server values.
#pragma once

#include <cstdint>

#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {

// Removes every message the document withdrew (purged, or explicitly not present), then copies the
// document's read, starred, folder and labels onto each message that has a "flags" entry, bumping
// once per message that changed. The model is never written back into the document.
void apply_to_model(const MailDocument& doc, MailboxModel& model);

// apply_to_model for callers that run every frame: the pass is skipped while neither the document
// (its version) nor the model (its revision) changed since the last pass this applier made.
class DocumentApplier {
 public:
  // True when a pass ran.
  bool apply(const MailDocument& doc, MailboxModel& model);

 private:
  bool applied_ = false;
  qdoc::VersionVector version_;
  std::uint64_t revision_ = 0;
};

}  // namespace vemo::mail
