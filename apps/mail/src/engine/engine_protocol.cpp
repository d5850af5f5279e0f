// Construction and accessors of the engine's commands and events.
#include "engine/engine_protocol.hpp"

namespace vemo::mail {

// Fetch_folder and fetch_older share the stage "fetch", and watch_folder and end_watch share
// "watch". The fallback after the switch is reached only when kind holds a value that no case
// names, such as a byte cast past 11.
std::string_view stage_label(CommandKind kind) {
  switch (kind) {
    case CommandKind::connect: return "connect";
    case CommandKind::fetch_folder: return "fetch";
    case CommandKind::sync_flags: return "flag";
    case CommandKind::move_message: return "move";
    case CommandKind::purge_message: return "purge";
    case CommandKind::send_message: return "smtp";
    case CommandKind::sign_in: return "oauth";
    case CommandKind::watch_folder: return "watch";
    case CommandKind::fetch_older: return "fetch";
    case CommandKind::end_watch: return "watch";
    case CommandKind::forget_account: return "cache";
    case CommandKind::append_message: return "append";
  }
  return "engine";
}

// Each constructor draws a fresh id with Uuid::v4(), so two commands built from the same arguments
// still carry different request ids.
EngineCommand EngineCommand::connect(StoredConfig config) {
  return {Connect{std::move(config), Uuid::v4()}};
}
EngineCommand EngineCommand::fetch_folder(StoredConfig config, FolderRole role, std::string custom_folder) {
  std::string mailbox;
  // Only a Custom role turns its folder id into a server mailbox. An id that server_folder_mailbox
  // cannot map leaves mailbox empty, as every other role leaves it.
  if (role == FolderRole::Custom) mailbox = server_folder_mailbox(custom_folder).value_or("");
  return {FetchFolder{std::move(config), Uuid::v4(), role, std::move(mailbox)}};
}
EngineCommand EngineCommand::sync_flags(StoredConfig config, MailMessage message) {
  return {SyncFlags{std::move(config), std::move(message), Uuid::v4()}};
}
EngineCommand EngineCommand::move_message(StoredConfig config, MailMessage message, FolderRole target,
                                          std::string target_folder) {
  // The two empty braces are mailbox and target_mailbox, left for the application to fill in from
  // the server's folder list. Target_folder matters only when target is Custom.
  return {MoveMessage{std::move(config), std::move(message), Uuid::v4(), target, {}, {}, std::move(target_folder)}};
}
EngineCommand EngineCommand::purge_message(StoredConfig config, MailMessage message) {
  return {PurgeMessage{std::move(config), std::move(message), Uuid::v4()}};
}
EngineCommand EngineCommand::send_message(StoredConfig config, DraftData draft) {
  return {SendMessage{std::move(config), std::move(draft), Uuid::v4()}};
}
EngineCommand EngineCommand::sign_in(std::string address, std::string login_hint, SignInProvider provider) {
  return {SignIn{std::move(address), std::move(login_hint), Uuid::v4(), provider}};
}

EngineCommand EngineCommand::watch_folder(StoredConfig config, FolderRole role, std::string custom_folder,
                                          std::string slot) {
  std::string mailbox;
  if (role == FolderRole::Custom) mailbox = server_folder_mailbox(custom_folder).value_or("");
  return {WatchFolder{std::move(config), Uuid::v4(), role, std::move(mailbox), std::move(slot)}};
}

EngineCommand EngineCommand::fetch_older(StoredConfig config, FolderRole role, std::string custom_folder,
                                         std::uint32_t below_uid) {
  std::string mailbox;
  if (role == FolderRole::Custom) mailbox = server_folder_mailbox(custom_folder).value_or("");
  return {FetchOlder{std::move(config), Uuid::v4(), role, std::move(mailbox), below_uid}};
}

EngineCommand EngineCommand::end_watch(std::vector<Uuid> watches) { return {EndWatch{std::move(watches), Uuid::v4()}}; }

EngineCommand EngineCommand::forget_account(StoredConfig config) {
  // The password is cleared before the config goes into the command, so no secret travels. The
  // address, server and user name that name the cache files are kept.
  config.password.clear();
  return {ForgetAccount{std::move(config), Uuid::v4()}};
}

EngineCommand EngineCommand::append_message(StoredConfig config, FolderRole role, std::string content_key,
                                            std::string message_id) {
  // The empty braces are the mailbox, meaning the role's default. Subject and draft keep their
  // defaults, so the bytes are read from the outgoing store by content_key.
  return {AppendMessage{std::move(config), Uuid::v4(), role, {}, std::move(content_key), std::move(message_id)}};
}

EngineCommand EngineCommand::append_draft(StoredConfig config, DraftData draft, std::string message_id) {
  // The subject is copied out before the draft is moved into the command, so both the status line
  // and the draft hold it. The role is fixed to Drafts and content_key stays empty.
  std::string subject = draft.subject;
  return {AppendMessage{std::move(config), Uuid::v4(), FolderRole::Drafts, {}, {}, std::move(message_id),
                        std::move(subject), std::move(draft)}};
}

// std::visit compiles only because every alternative has a request_id member, and the returned
// reference points into value.
const Uuid& EngineCommand::request_id() const {
  return std::visit([](const auto& c) -> const Uuid& { return c.request_id; }, value);
}

const Uuid& EngineEvent::request_id() const {
  return std::visit([](const auto& e) -> const Uuid& { return e.request_id; }, value);
}

}  // namespace vemo::mail
