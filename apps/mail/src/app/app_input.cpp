// Input routing of the mail window: keyboard and pointer events and the control identifiers.
#include "app/mail_app.hpp"

namespace vemo::mail {

void MailApp::handle_event(const ui::Event& event, ui::EventContext& ctx) {
  shell.handle_event(event, ctx);
  drain_requests();
}

bool MailApp::perform_semantic_action(std::string_view control_id, const ui::SemanticAction& action,
                                      ui::EventContext& ctx) {
  bool handled = shell.perform_semantic_action(control_id, action, ctx);
  drain_requests();
  return handled;
}

}  // namespace vemo::mail
