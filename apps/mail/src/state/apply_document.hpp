// Applying the local document over the mailbox model: local decisions win over server values.
#pragma once

#include "doc/mail_document.hpp"
#include "state/mailbox_model.hpp"

namespace vemo::mail {

// Removes every message the document withdrew (purged, or explicitly not present), then copies the
// document's read, starred, folder and labels onto each message that has a "flags" entry, bumping
// once per message that changed. The model is never written back into the document.
void apply_to_model(const MailDocument& doc, MailboxModel& model);

}  // namespace vemo::mail
