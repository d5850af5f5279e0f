// The accessibility tree of the mail window.
#include "app/mail_app.hpp"

namespace vemo::mail {

ui::AccessNode MailApp::accessibility() const { return shell.accessibility(); }

}  // namespace vemo::mail
