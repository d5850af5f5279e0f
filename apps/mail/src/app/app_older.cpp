// Older mail: when the end of a folder's list shows, the engine fetches the next older messages;
// they join the model (and so the search catalogue) like any fetched message.
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"

namespace vemo::mail {

void MailApp::request_older_mail() {
  if (!engine) return;
  std::optional<EngineCommand> command = state->older_fetch_wanted();
  if (!command) return;
  std::optional<OlderMailKey> key = state->older_key();
  if (auto id = send_command(std::move(*command))) {
    state->older.started(*id, std::move(*key));
    state->needs_redraw = true;
  }
}

void MailApp::apply_older_messages(EngineEvent::OlderMessages& e, qdoc::Document* document) {
  if (MailboxModel* model = state->mailbox_for(e.email))
    for (MailMessage& message : e.messages) take_server_message(std::move(message), e.role, *model, document);
  state->older.finished(e.request_id, e.complete);
}

}  // namespace vemo::mail
