// The command line handed to the window, at its own start or by a later start of the program:
// mailto: links open the composer on a new message.
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "publish/mailto.hpp"

namespace vemo::mail {

std::string MailApp::open_mailto(std::string_view link) {
  auto parsed = parse_mailto(link);
  std::string told;
  if (!parsed) {
    told = parsed.error().message;
  } else if (composer.is_open()) {
    // Replacing what the user is writing would lose it.
    told = "Finish or close the message you’re writing, then open the mail link again";
  } else {
    composer.open_with(parsed->draft);
    draft_link = {};
    layout_dirty = true;
    redraw = true;
    told = mailto_notice(parsed->ignored).value_or("");
  }
  if (!told.empty()) state->status = told;
  state->needs_redraw = true;
  return told;
}

std::string MailApp::handle_command_line(const std::vector<std::string>& args) {
  std::string told;
  for (const std::string& arg : args) {
    if (!is_mailto(arg)) continue;
    const std::string said = open_mailto(arg);
    if (!said.empty()) told = said;
  }
  return told;
}

}  // namespace vemo::mail
