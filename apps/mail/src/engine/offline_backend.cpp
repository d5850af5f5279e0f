// The backend used when the live one cannot be built: no network, every command one Failed.
#include <fmt/format.h>

#include "engine/engine_backend.hpp"

namespace vemo::mail {
namespace {

// Answers each command at once inside handle: EndWatch and ForgetAccount get no event, and every
// other command gets exactly one Failed event with FailureKind::offline, so each of those request
// ids is answered.
class OfflineBackend final : public EngineBackend {
 public:
  explicit OfflineBackend(AttachmentLoader load_attachment) : load_attachment_(std::move(load_attachment)) {}

  void handle(EngineCommand command, const Sender<EngineEvent>& events) override {
    // Read before std::visit so the failed helper can stamp each Failed event with the kind and
    // request id of the command it answers.
    const Uuid id = command.request_id();
    const CommandKind kind = command.kind();
    // Builds and sends one Failed event; the stage tells where it failed, and in this file it is
    // "offline", "send" or "oauth".
    auto failed = [&](std::string stage, std::string message) {
      events.send(EngineEvent{EngineEvent::Failed{kind, id, std::move(stage), std::move(message), FailureKind::offline}});
    };
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, EngineCommand::EndWatch> || std::is_same_v<C, EngineCommand::ForgetAccount>) {
            // Nothing is watched or cached without the network.
          } else if constexpr (std::is_same_v<C, EngineCommand::Connect>) {
            failed("offline", fmt::format("IMAP is unavailable for {}; rebuild with the live mail backend to connect",
                                          c.config.email));
          } else if constexpr (std::is_same_v<C, EngineCommand::FetchFolder> || std::is_same_v<C, EngineCommand::FetchOlder>) {
            failed("offline", fmt::format("Cannot refresh {} for {} while IMAP is offline", folder_role_title(c.role),
                                          c.config.email));
          } else if constexpr (std::is_same_v<C, EngineCommand::SendMessage>) {
            // The message is built exactly as for sending, so a draft that could not be sent
            // says so now.
            auto built = build_message(sender_mailbox(c.config), c.draft, attachment_loader_for(load_attachment_, c.draft));
            // A draft that cannot be built reports the builder's own error message, under the same
            // "send" stage as the offline notice.
            if (!built) {
              failed("send", built.error().message);
            } else {
              // Reached only when the whole MIME message was built; its byte size goes into the
              // text, e.g. "validated 2048 MIME bytes locally".
              failed("send", fmt::format("SMTP is offline; validated {} MIME bytes locally but did not send", built->size()));
            }
          } else if constexpr (std::is_same_v<C, EngineCommand::SignIn>) {
            failed("oauth", fmt::format("OAuth sign-in for {} requires the live build", c.address));
          } else if constexpr (std::is_same_v<C, EngineCommand::WatchFolder>) {
            failed("offline", fmt::format("Cannot watch {} for {} while IMAP is offline", folder_role_title(c.role),
                                          c.config.email));
          } else {
            // Any command alternative not matched above lands here and is told its change stayed
            // local.
            failed("offline", "Local change saved; it was not synchronized to IMAP");
          }
        },
        command.value);
  }

 private:
  AttachmentLoader load_attachment_;
};

}  // namespace

// OfflineBackend sits in an anonymous namespace, so this factory is the only way other files can
// obtain one; the loader is moved into it.
std::unique_ptr<EngineBackend> make_offline_backend(AttachmentLoader load_attachment) {
  return std::make_unique<OfflineBackend>(std::move(load_attachment));
}

}  // namespace vemo::mail
