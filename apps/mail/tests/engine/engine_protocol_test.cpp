// The protocol's constructors and accessors: fresh request ids, kinds and stage labels.
#include "engine/engine_protocol.hpp"
#include "engine/mail_engine.hpp"

#include <gtest/gtest.h>

namespace vemo::mail {
namespace {

TEST(EngineProtocol, CommandsCarryFreshIdsTheirKindAndStage) {
  StoredConfig config;
  MailMessage message;
  std::vector<std::pair<EngineCommand, std::string_view>> commands;
  commands.emplace_back(EngineCommand::connect(config), "connect");
  commands.emplace_back(EngineCommand::fetch_folder(config, FolderRole::Junk), "fetch");
  commands.emplace_back(EngineCommand::sync_flags(config, message), "flag");
  commands.emplace_back(EngineCommand::move_message(config, message, FolderRole::Archive), "move");
  commands.emplace_back(EngineCommand::purge_message(config, message), "purge");
  commands.emplace_back(EngineCommand::send_message(config, DraftData{}), "smtp");
  commands.emplace_back(EngineCommand::sign_in("a@b", "a@b", SignInProvider::microsoft), "oauth");
  commands.emplace_back(EngineCommand::watch_folder(config, FolderRole::Inbox, {}, "inbox"), "watch");
  commands.emplace_back(EngineCommand::fetch_older(config, FolderRole::Inbox, {}, 0), "fetch");
  commands.emplace_back(EngineCommand::end_watch({}), "watch");
  commands.emplace_back(EngineCommand::forget_account(config), "cache");
  commands.emplace_back(EngineCommand::append_message(config, FolderRole::Sent, "key", "<id@x>"), "append");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& [command, stage] = commands[i];
    // A command's kind must equal its index in this list, so the list follows CommandKind's
    // declaration order; a new kind goes in at its matching position.
    EXPECT_EQ(static_cast<std::size_t>(command.kind()), i);
    EXPECT_EQ(stage_label(command.kind()), stage);
    // Byte 6's high nibble holds a UUID's version, so each request id must be a version 4 UUID.
    EXPECT_EQ(command.request_id().bytes[6] >> 4, 4) << "version 4";
    // Each id is compared with all earlier ones: for 12 commands, 66 pairs must all differ.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(command.request_id(), commands[j].first.request_id());
  }
  EngineEvent finished{EngineEvent::Finished{commands[3].first.request_id(), CommandKind::move_message}};
  // The test fixes Finished's tag at 6 and checks that the event returns the id of the move
  // command it was built with.
  EXPECT_EQ(finished.tag(), 6);
  EXPECT_EQ(finished.request_id(), commands[3].first.request_id());
}

// Gmail files what its SMTP server submits in Sent by itself; a copy is stored for every other
// provider, whatever its IMAP server.
TEST(EngineProtocol, OnlyGmailSubmissionFilesSentMailItself) {
  // Case, surrounding spaces and a trailing dot do not matter; a lookalike prefix or suffix,
  // another host and an empty host all give false.
  const std::pair<const char*, bool> cases[] = {
      {"smtp.gmail.com", true},    {" SMTP.Gmail.COM. ", true}, {"smtp.googlemail.com", true},
      {"gmail.com", true},         {"notgmail.com", false},     {"smtp.gmail.com.evil.test", false},
      {"smtp.example.com", false}, {"", false},
  };
  for (const auto& [host, files] : cases) {
    StoredConfig config;
    config.smtp_host = host;
    // The IMAP host stays Gmail in every case, so only the SMTP host decides the result.
    config.imap_host = "imap.gmail.com";
    EXPECT_EQ(provider_files_sent_mail(config), files) << host;
  }
}

}  // namespace
}  // namespace vemo::mail
