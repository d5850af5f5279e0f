// New-mail notifications: unread mail arriving in the Inbox while the window does not have the
// focus is announced on the desktop (sender and subject, one notification for several messages
// that arrive together, never a message's text); activating the notification brings the window
// forward on that message. "notifications": false in mail-local.json turns them off.
#include "app/mail_app.hpp"
#include "base/log.hpp"
#include "core/mail_state.hpp"
#include "desktop/notifications.hpp"
#include "doc/stored_config.hpp"

namespace vemo::mail {
namespace {

constexpr std::size_t kListedSenders = 3;


std::string sender_text(const MailMessage& m) {
  if (m.sender.name && !m.sender.name->empty()) return *m.sender.name;
  return m.sender.email;
}

}  // namespace

void MailApp::start_notifications() {
  if (!local_preference_on(storage.preferences_file(), "notifications")) return;
  notifier = desktop::Notifier::connect("Mail", "io.vemo.mail");
}

void MailApp::announce_new_mail(const EngineEvent::FolderMessages& e, bool first_sync) {
  if (!notifier || window_focused || first_sync || e.role != FolderRole::Inbox) return;
  std::vector<const MailMessage*> fresh;
  for (const MailMessage& m : e.messages)
    if (!m.read && !state->mailbox.find(m.id)) fresh.push_back(&m);
  if (fresh.empty()) return;
  std::sort(fresh.begin(), fresh.end(), [](const MailMessage* a, const MailMessage* b) { return recency(*a) > recency(*b); });
  const std::string key = message_id_text(fresh.front()->id);
  if (fresh.size() == 1) {
    notifier->notify(key, sender_text(*fresh.front()), fresh.front()->subject);
    return;
  }
  std::string body;
  for (std::size_t i = 0; i < fresh.size() && i < kListedSenders; ++i) {
    if (!body.empty()) body += "\n";
    body += sender_text(*fresh[i]) + ": " + fresh[i]->subject;
  }
  if (fresh.size() > kListedSenders) body += "\n…";
  notifier->notify(key, std::to_string(fresh.size()) + " new messages", body);
}

void MailApp::take_notification_activations(ui::SyncContext& ctx) {
  if (!notifier) return;
  for (const std::string& key : notifier->take_activated()) {
    auto id = Uuid::parse(key);
    if (!id || !state->mailbox.find(*id)) continue;
    state->select_folder(FolderRole::Inbox);
    state->open_message(ctx.document(), *id);
    ctx.host().raise_window();
    state->needs_redraw = true;
    drain_requests();
  }
}

}  // namespace vemo::mail
