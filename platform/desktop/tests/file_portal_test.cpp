// The file chooser portal: the request it sends, and every way its answer can end — over a
// private session bus started by the test (dbus-daemon), with no portal running or with a test
// peer that owns the portal's name and answers through the real D-Bus protocol.
#include "desktop/file_portal.hpp"

#include <dirent.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/portal_call.hpp"
#include "portal_peer.hpp"

extern char** environ;

namespace vemo::ui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// The suggested name holds curly quotes so non-ASCII text is carried through the request; the
// thread name is checked by the hold test below.
PickRequest save_request() {
  return PickRequest::save("Save attachment", "Save", "report “Q3”.pdf")
      .thread_name("mail-portal-save-attachment")
      .filter(FileFilter::all_files());
}

PickRequest open_request() {
  return PickRequest::open("Attach file", "Attach").thread_name("mail-portal-stage-attachment").filter(
      FileFilter::all_files());
}

// Waits up to 30 s; a missing value throws so the test stops instead of dereferencing an empty
// optional.
template <class T>
T wait_answer(Receiver<T>& answers) {
  auto got = answers.recv_for(30s);  // a bound against hangs, not a timing check
  EXPECT_EQ(got.status, RecvStatus::value);
  if (!got.value) throw std::runtime_error("no answer");
  return std::move(*got.value);
}

// A non-error answer yields a fixed text, so comparing against an expected message fails with
// something readable.
std::string error_text(const SavePick& pick) {
  auto* error = std::get_if<Error>(&pick);
  return error ? error->message : "(not an error)";
}

// The open request differs from the save one only in method, title, label and the lack of
// 'current_name'; the parent window is always the empty string.
TEST(PortalCall, DescribesTheSaveAndOpenRequests) {
  auto save = portal::describe_call(save_request(), "tok1");
  EXPECT_EQ(save.method, "SaveFile");
  EXPECT_EQ(save.parameters,
            "('', 'Save attachment', {'handle_token': <'tok1'>, 'accept_label': <'Save'>, 'modal': <true>, "
            "'current_name': <'report “Q3”.pdf'>, 'filters': <[('All files', [(uint32 0, '*')])]>, "
            "'current_filter': <('All files', [(uint32 0, '*')])>})");
  auto open = portal::describe_call(open_request(), "tok2");
  EXPECT_EQ(open.method, "OpenFile");
  EXPECT_EQ(open.parameters,
            "('', 'Attach file', {'handle_token': <'tok2'>, 'accept_label': <'Attach'>, 'modal': <true>, "
            "'filters': <[('All files', [(uint32 0, '*')])]>, 'current_filter': <('All files', [(uint32 0, '*')])>})");
  // Quotes in texts are escaped by GVariant, never able to end the string early.
  auto tricky = portal::describe_call(PickRequest::save("a'b", "Save", "x'); drop"), "t");
  // GVariant prints a string holding a single quote inside double quotes, so the text cannot close
  // the literal early.
  EXPECT_NE(tricky.parameters.find(R"("a'b")"), std::string::npos) << tricky.parameters;
}

TEST(PortalCall, RequestPathsUrisAndResponses) {
  // The unique name loses its leading colon and has its dots turned into underscores before
  // joining the portal's request prefix.
  EXPECT_EQ(portal::request_path(":1.42", "vemo_1"), "/org/freedesktop/portal/desktop/request/1_42/vemo_1");

  // Only "file" URIs with an empty host or "localhost" pass; percent escapes decode to UTF-8
  // bytes, and an encoded NUL or a bare scheme is rejected.
  const std::vector<std::pair<std::string, std::optional<std::string>>> uris = {
      {"file:///home/ana/report.pdf", "/home/ana/report.pdf"},
      {"file://localhost/tmp/a%20b%C3%A9.txt", "/tmp/a bé.txt"},
      {"file:///tmp/100%25", "/tmp/100%"},
      {"file://server/share/x", std::nullopt},
      {"https://example.com/x", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {"file:", std::nullopt},
  };
  for (const auto& [uri, path] : uris) {
    auto got = portal::path_from_uri(uri);
    EXPECT_EQ(got.has_value(), path.has_value()) << uri;
    if (got && path) {
      EXPECT_EQ(got->string(), *path) << uri;
    }
  }

  EXPECT_EQ(std::get<fs::path>(portal::answer_from_response(0, {"file:///tmp/x"})), fs::path("/tmp/x"));
  EXPECT_TRUE(std::holds_alternative<PickCancelled>(portal::answer_from_response(1, {})));
  EXPECT_EQ(error_text(portal::answer_from_response(2, {})), "the file chooser ended with an error");
  EXPECT_EQ(error_text(portal::answer_from_response(0, {})), "the file chooser returned no file");
}

TEST(FilePortal, WithoutASessionBusTheAnswerIsAnErrorAtOnce) {
  // An empty runtime directory, unique per process, together with an unset bus address leaves GIO
  // no session bus to find.
  auto empty_runtime = fs::temp_directory_path() / ("vemo-portal-rt-" + std::to_string(::getpid()));
  fs::create_directories(empty_runtime);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", empty_runtime.c_str());

  auto answers = save_request().send();
  EXPECT_EQ(error_text(wait_answer(answers)), "no desktop session bus is available to show the file chooser");
  // A second receive must report a closed channel: each request sends exactly one answer.
  auto after = answers.recv_for(30s);
  EXPECT_EQ(after.status, RecvStatus::closed);  // one answer, then the channel closes

  auto opened = open_request().send_open_file();
  auto answer = wait_answer(opened);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  fs::remove_all(empty_runtime);
}

TEST(FilePortal, AnUnreachableBusIsAnError) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vemo-test-bus");
  auto answers = save_request().send();
  auto text = error_text(wait_answer(answers));
  // rfind with position 0 checks only for the prefix, since the rest is the connection error's own
  // text.
  EXPECT_EQ(text.rfind("couldn’t connect to the desktop session bus: ", 0), 0u) << text;
}

// A private session bus for each test.
class PrivateBus : public ::testing::Test {
 protected:
  testing::PrivateSessionBus bus_;
  // These references bind to bus_ only because they are declared after it; reordering the members
  // would bind them to an unconstructed object.
  const std::string& address_ = bus_.address();
  const fs::path& dir_ = bus_.directory();
};

// The private bus has no owner of the portal's name, so both requests must fail with the same
// clear message.
TEST_F(PrivateBus, WithNoPortalRunningTheAnswerIsAClearError) {
  auto answers = save_request().send();
  EXPECT_EQ(error_text(wait_answer(answers)), "the desktop file chooser (xdg-desktop-portal) is not running");
  auto opened = open_request().send_open_file();
  auto answer = wait_answer(opened);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  EXPECT_EQ(std::get<Error>(answer).message, "the desktop file chooser (xdg-desktop-portal) is not running");
}

using testing::PortalPeer;

TEST_F(PrivateBus, SaveSendsTheDescribedRequestAndAnswersTheChosenPath) {
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file:///tmp/Saved%20report.pdf");
  auto answers = save_request().send();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<fs::path>(answer)) << error_text(answer);
  EXPECT_EQ(std::get<fs::path>(answer), fs::path("/tmp/Saved report.pdf"));
  // The peer's bus thread writes these fields, so they are read under its mutex; the token is
  // chosen by the sender and recorded by the peer.
  std::lock_guard lock(peer.mutex_);
  EXPECT_EQ(peer.method_, "SaveFile");
  EXPECT_EQ(peer.parameters_, portal::describe_call(save_request(), peer.token_).parameters);
}

TEST_F(PrivateBus, OpenAnswersTheChosenFileOpenedForReading) {
  auto chosen = dir_ / "chosen file.txt";
  // The file lives in the bus's directory so the test cleans it up along with the bus.
  std::ofstream(chosen) << "attachment bytes";
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file://" + chosen.string());
  auto answers = open_request().send_open_file();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<OpenedFile>(answer));
  auto& opened = std::get<OpenedFile>(answer);
  EXPECT_EQ(opened.display_name(), "chosen file.txt");
  auto file = std::move(opened).into_file();
  char buffer[64] = {};
  // into_file hands over the descriptor already opened for reading; the read proves the chosen
  // file's bytes arrive.
  auto n = ::read(file.fd(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "attachment bytes");
}

TEST_F(PrivateBus, OpenOfAVanishedFileIsAnError) {
  PortalPeer peer(address_, PortalPeer::Mode::answer, "file://" + (dir_ / "gone.txt").string());
  auto answers = open_request().send_open_file();
  auto answer = wait_answer(answers);
  ASSERT_TRUE(std::holds_alternative<Error>(answer));
  // The message joins the file's name with the system error text of the failed open.
  EXPECT_EQ(std::get<Error>(answer).message, "couldn’t open gone.txt: No such file or directory");
}

TEST_F(PrivateBus, DismissingTheDialogAnswersCancelled) {
  PortalPeer peer(address_, PortalPeer::Mode::cancel);
  auto answers = save_request().send();
  EXPECT_TRUE(std::holds_alternative<PickCancelled>(wait_answer(answers)));
}

// Names of this process's threads, as the kernel shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(PrivateBus, TheDialogRunsOnTheNamedThreadAndAPortalThatLeavesIsAnError) {
  PortalPeer peer(address_, PortalPeer::Mode::hold);
  auto answers = save_request().send();
  ASSERT_TRUE(peer.wait_for([&] { return !peer.method_.empty(); }));
  auto names = thread_names();
  // The kernel keeps at most 15 characters of a thread name, so "mail-portal-save-attachment"
  // appears as "mail-portal-sav".
  EXPECT_NE(std::find(names.begin(), names.end(), "mail-portal-sav"), names.end());
  // In hold mode the peer never answers, so nothing may have arrived yet.
  EXPECT_EQ(answers.try_recv().status, RecvStatus::empty);  // waiting for the user
  peer.stop();
  EXPECT_EQ(error_text(wait_answer(answers)), "the desktop file chooser stopped before answering");
}

// Leaving the inner scope destroys the receiver, which must make the sender call Close on the
// pending request.
TEST_F(PrivateBus, DroppingTheReceiverClosesTheDialog) {
  PortalPeer peer(address_, PortalPeer::Mode::hold);
  {
    auto answers = save_request().send();
    ASSERT_TRUE(peer.wait_for([&] { return !peer.method_.empty(); }));
  }
  EXPECT_TRUE(peer.wait_for([&] { return peer.close_called_; }));
}

}  // namespace
}  // namespace vemo::ui
