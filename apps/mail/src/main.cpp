// vemo-mail: until the window exists, opens the built-in sample mailbox and prints the Inbox
// conversations, newest first, one line each: date (UTC), sender, subject, message count and a
// dot for conversations with unread mail.
//
// FIXME: hand the launch descriptor to the toolkit once the window exists.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "sample/sample_mailbox.hpp"
#include "state/mailbox_model.hpp"

namespace {

std::string format_minutes(std::int64_t minutes) {
  std::time_t seconds = static_cast<std::time_t>(minutes) * 60;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// Pads (or cuts, with an ellipsis) UTF-8 text to a width in characters.
std::string fit(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && ++chars > width) {
      // Drop the last character kept and end with an ellipsis.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
      return out + "…";
    }
    out += text[i];
  }
  return out + std::string(width - chars, ' ');
}

}  // namespace

int main() {
  using namespace vemo::mail;
  MailboxModel model = SampleMailbox::mailbox();
  std::printf("Inbox — %s\n", model.config.email.c_str());
  for (const MailThread& thread : model.threads(FolderRole::Inbox)) {
    const MailMessage* latest = nullptr;
    bool unread = false;
    for (const MessageId& id : thread.ids) {
      const MailMessage* m = model.find(id);
      if (!m) continue;
      latest = m;  // ids are oldest first
      unread = unread || !m->read;
    }
    if (!latest) continue;
    std::printf("%s  %s  %s %3zu %s\n", format_minutes(latest->date).c_str(), fit(display_label(latest->sender), 22).c_str(),
                fit(thread.subject, 52).c_str(), thread.ids.size(), unread ? "●" : " ");
  }
  return 0;
}
