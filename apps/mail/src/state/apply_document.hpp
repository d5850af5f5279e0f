// Applying the local document over the mailbox model: local decisions win over server values.
#pragma once

#include <cstdint>
#include <optional>

#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {

// Removes every message the document withdrew (purged, or explicitly not present), then copies the
// document's read, starred, folder and labels onto each message that has a "flags" entry, bumping
// once per message that changed. The model is never written back into the document.
void apply_to_model(const MailDocument& doc, MailboxModel& model);

// apply_to_model for callers that run every frame: the pass is skipped while neither the document
// nor the model (its revision) changed since the last pass this applier made. After the first
// pass, only the messages whose document entries or model records changed since the last pass are
// visited (the document's and the model's change feeds); a full pass runs instead when either
// can't tell (another document or model, the document's "flags" or "messages" map replaced, a
// state rebuilt from storage) or when so much changed that one ordered walk is cheaper.
class DocumentApplier {
 public:
  // True when a pass ran.
  bool apply(const MailDocument& doc, MailboxModel& model);

  // The first pass over a model filled from storage, in one read of the document: every message
  // the document does not know completely yet is seeded from the model (seed_from_message) and
  // every other one gets the document's state, as seeding every message and then apply would.
  void seed_and_apply(MailDocument& doc, MailboxModel& model);

 private:
  // The incremental pass; false (having changed nothing) when the feeds can't tell.
  bool apply_changes(const MailDocument& doc, MailboxModel& model, std::optional<qdoc::ObjId> flags,
                     std::optional<qdoc::ObjId> messages) const;

  bool applied_ = false;
  qdoc::Document::EditMark mark_;
  std::uint64_t revision_ = 0;
  std::optional<qdoc::ObjId> flags_;
  std::optional<qdoc::ObjId> messages_;
};

}  // namespace vemo::mail
