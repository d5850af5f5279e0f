// MailEngine: the single background worker ("mail-engine" thread) that owns every network
// conversation of the client. The application holds an EngineHandle: the sending end of the
// command channel and the receiving end of the event channel. Dropping the handle closes the
// command channel, lets the commands in progress run to their end and waits for the thread to
// end, so that nothing of the engine outlives its owner (nor the program's static objects).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "engine/engine_protocol.hpp"
#include "net/client_config.hpp"
#include "oauth/credentials.hpp"
#include "send/message_builder.hpp"

namespace vemo::mail {

struct EngineHandle {
  Sender<EngineCommand> commands;
  Receiver<EngineEvent> events;

  EngineHandle() = default;
  // `worker`: the thread serving `commands`, joined when the handle is dropped or replaced.
  EngineHandle(Sender<EngineCommand> commands, Receiver<EngineEvent> events, std::thread worker = {});
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  ~EngineHandle() { shut_down(); }
  // Closes the command channel and waits until the worker ended (no-op when it has none).
  void shut_down() noexcept;

  // Non-blocking; false when the worker is gone (the command is dropped).
  bool post(EngineCommand command) const { return commands.send(std::move(command)); }
  // Every event waiting now, in arrival order, without blocking.
  std::vector<EngineEvent> drain();

 private:
  std::thread worker_;
};

struct EngineOptions {
  // Use the offline backend, as when the live runtime cannot be built (previews, tests).
  bool offline = false;
  // The TLS client configuration of every IMAP and SMTP connection; null: net::client_config().
  std::shared_ptr<const net::ClientConfig> tls;
  // Where credentials and tokens come from (vault, OAuth environment, clock); SignIn stores its
  // tokens through the same vault opener. Empty members take the platform defaults.
  CredentialSources credentials;
  // The bytes of a draft attachment by content id; empty: the user's attachment store.
  AttachmentLoader load_attachment;
  // Where the delivered bytes of sent messages wait until their copy is stored in Sent (a blob
  // store); none: the user's blob store.
  std::optional<std::filesystem::path> outgoing_folder;
  // The folder of the accounts' offline caches (one file each); none: no cache, every fetch
  // takes the newest messages from the server again.
  std::optional<std::filesystem::path> cache_folder;
  std::uint64_t cache_attachment_limit = 25u * 1024 * 1024;
  // The blob store that large received messages are fetched through and their large attachments
  // kept in; none: the user's blob store (and without one, every message is fetched whole).
  std::optional<std::filesystem::path> blob_folder;
  // How long one IDLE lasts before it is renewed (servers drop it after 30 minutes), and the
  // longest wait between two attempts to open a dropped watch connection again.
  std::chrono::milliseconds idle_renewal{std::chrono::minutes(25)};
  std::chrono::milliseconds watch_backoff_limit{std::chrono::minutes(5)};
  // How long SignIn waits for the browser.
  std::chrono::seconds sign_in_limit{300};
  // How long a silent server is waited for: to connect (TCP and TLS), to greet, and between two
  // reads or writes while a command runs. A server past one of them fails the command with the
  // time-out sentence. SMTP uses the connect and inactivity limits.
  struct Timeouts {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds greeting{30'000};
    std::chrono::milliseconds inactivity{60'000};
  } timeouts;
};

// Whether the provider files a copy of every message submitted through its SMTP server in Sent
// by itself (Gmail does), so the client must not APPEND one too.
bool provider_files_sent_mail(const StoredConfig& config);

class MailEngine {
 public:
  // Starts the worker and returns the handle. When the live backend cannot be built (runtime or
  // TLS configuration), a warning is logged and the offline backend serves every command.
  // Fails only with "spawn mail engine worker".
  static Result<EngineHandle> start(EngineOptions options = {});
};

}  // namespace vemo::mail
