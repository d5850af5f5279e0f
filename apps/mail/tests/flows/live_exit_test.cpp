// The window program itself against a real Dovecot account: it connects, shows the Inbox and
// ends, and nothing of the engine, its connections or its watches is still running when the
// program's static objects go (the sanitizers of a checked build report any of it).
#include <fstream>

#include "live_app_fixture.hpp"
#include "portal_peer.hpp"
#include "program_run.hpp"

namespace vemo::mail {
namespace {

using LiveExit = LiveDovecotFlow;

TEST_F(LiveExit, TheWindowEndsCleanlyAfterItConnectedAnAccount) {
  store_account(server_->password());
  ui::testing::PrivateSessionBus bus;  // the window publishes its actions on it
  set("LSAN_OPTIONS", std::string("suppressions=") + VEMO_LSAN_SUPPRESSIONS + ":print_suppressions=0");
  const std::string script = root_ + "/exit.script";
  {
    std::ofstream out(script);
    // The Inbox shows once the account connected and its first fetch answered; the watch of the
    // Inbox runs from then on.
    out << "wait-for-control mail.message:" << id_text("<live-keep@flow.test>") << " 120000\n"
        << "advance 1000\n";
  }
  testing::ProgramRun window({VEMO_MAIL_WINDOW_BINARY, "--script", script});
  const int status = window.wait();
  ::unsetenv("LSAN_OPTIONS");
  EXPECT_EQ(status, 0) << window.err();
  for (const char* report : {"runtime error", "Sanitizer", "SUMMARY:"})
    EXPECT_EQ(window.err().find(report), std::string::npos) << window.err();
}

}  // namespace
}  // namespace vemo::mail
