// The desktop shell's search over the mail: the window publishes its search provider on a private
// session bus, and `gdbus call` asks it as the shell would, over 10,000 messages (the benchmark
// measures 100,000: filling the catalogue takes minutes in the sanitizer build).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "actions/action_registry.hpp"
#include "actions/mail_action.hpp"
#include "app/app_publish.hpp"
#include "app/mail_app.hpp"
#include "bench/synthetic_mail.hpp"
#include "core/mail_state.hpp"
#include "portal_peer.hpp"
#include "program_run.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

// Both the mailbox's clock and the needle's date are given in this unit; the needle is dated 60
// below it, so it is among the newest messages.
constexpr std::int64_t kNow = 29'000'000;

// SetUp builds a mailbox, fills the app's search catalogue and publishes the app on a private
// session bus, so each test can only reach the provider through real D-Bus calls made by a child
// `gdbus`.
class SearchProviderFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                                apply_mail_action);
    auto state = std::make_shared<MailState>();
    state->now_minutes = kNow;
    // The 10,000 synthetic messages are upserted before the needle, so the needle's "zebra" and
    // "quarterly" have to be found among all of them.
    for (MailMessage& m : bench::synthetic_mailbox(10'000, 2'000, 200, kNow, 7)) state->mailbox.upsert(std::move(m));
    MailMessage needle;
    needle.message_id = "<needle@search.test>";
    // The stored id is derived from the Message-ID header, and needle_ keeps its text form because
    // the tests build result identifiers from it.
    needle.id = message_id_from_header(needle.message_id);
    needle.subject = "Quarterly zebra report";
    needle.sender = {"ada@example.org", std::string("Ada Lovelace")};
    needle.folder = FolderRole::Archive;
    needle.date = kNow - 60;
    state->mailbox.upsert(needle);
    needle_ = message_id_text(needle.id);
    app_ = std::make_unique<MailApp>(std::move(state), std::nullopt, AppStorage::none());
    // The messages stand for what a synchronisation delivered; the document has nothing of its own.
    app_->state->loaded = true;
    // The catalogue is filled by this first sync, before the app is published, so any call that
    // reaches the bus later already sees all 10,001 messages.
    app_->sync_at(&document_, 0);  // fills the search catalogue
    auto published = PublishedActions::open(*app_, bus_.address(), kMailBusName);
    ASSERT_TRUE(published) << published.error().message;
    app_->published = std::move(*published);
    // A second sync with the published actions in place, at a later time than the first.
    app_->sync_at(&document_, 0.1);
  }

  // `gdbus call` on the provider, served by this thread until it ends.
  std::string call(const std::string& method, std::vector<std::string> args) {
    // The `--session` bus is the private one opened by bus_.
    std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", kMailBusName, "--object-path",
                                     kMailSearchProviderPath, "--method",
                                     std::string("org.gnome.Shell.SearchProvider2.") + method};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProgramRun run(argv);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The app and `gdbus` share this thread's GLib main context. finished() only polls, and the
    // inner loop dispatches every pending event until none is left. A blocking wait here would
    // never see the reply that `gdbus` waits for. After 60 seconds the loop gives up, status()
    // stays -1 so the EXPECT fails, and ProgramRun's destructor sends SIGTERM to the child.
    while (!run.finished() && std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(run.status(), 0) << method << ": " << run.err();
    return run.out();
  }

  ui::testing::PrivateSessionBus bus_;
  qdoc::Document document_ = qdoc::Document::in_memory();
  std::unique_ptr<MailApp> app_;
  std::string needle_;
};

TEST_F(SearchProviderFlow, FindsAMessageAmongTenThousandAndOpensItWhenActivated) {
  ASSERT_NE(app_->search_index, nullptr);
  const std::string result = "mail.message:" + needle_;
  EXPECT_EQ(call("GetInitialResultSet", {"['zebra', 'quarterly']"}), "(['" + result + "'],)\n");
  // The subsearch narrows the earlier results with a partial term, and "rep" must still keep the
  // needle.
  EXPECT_EQ(call("GetSubsearchResultSet", {"['" + result + "']", "['zebra', 'quarterly', 'rep']"}),
            "(['" + result + "'],)\n");
  EXPECT_EQ(call("GetInitialResultSet", {"['nothingmatchesthis']"}), "(@as [],)\n");

  // The second identifier names no message; the assertion below requires it to be left out of the
  // metas entirely.
  const std::string metas = call("GetResultMetas", {"['" + result + "', 'mail.message:not-an-id']"});
  EXPECT_NE(metas.find("'name': <'Quarterly zebra report'>"), std::string::npos) << metas;
  EXPECT_NE(metas.find("Ada Lovelace · "), std::string::npos) << metas;
  EXPECT_EQ(metas.find("not-an-id"), std::string::npos) << metas;

  // This precondition is what makes the `read` check after activation meaningful.
  ASSERT_FALSE(app_->state->mailbox.find(*Uuid::parse(needle_))->read);
  call("ActivateResult", {result, "['zebra']", "0"});
  EXPECT_EQ(app_->state->selected, Uuid::parse(needle_));
  EXPECT_EQ(app_->state->current_folder, FolderRole::Archive);
  EXPECT_TRUE(app_->state->mailbox.find(*Uuid::parse(needle_))->read);

  // The trailing "0" here and in ActivateResult is the timestamp argument of the SearchProvider2
  // method.
  call("LaunchSearch", {"['zebra']", "0"});
  EXPECT_EQ(app_->state->search_query, "zebra");
}

}  // namespace
}  // namespace vemo::mail
