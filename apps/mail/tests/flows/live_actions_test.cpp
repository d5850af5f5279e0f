// Other programs driving the live client through its published actions: the window runs against a
// real Dovecot account and publishes on a private session bus, and `vemo-mail action …` is run as
// a separate program, as a user or another desktop component would run it.
#include <cairo.h>
#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include "doc/mail_document.hpp"
#include "live_app_fixture.hpp"
#include "portal_peer.hpp"
#include "program_run.hpp"

namespace vemo::mail {
namespace {

// `vemo-mail action ARGS…`, or with `action` false `vemo-mail ARGS…`.
class Cli : public testing::ProgramRun {
 public:
  // The arguments go through with_program; `input` is passed to ProgramRun unchanged as the
  // client's input, which the cases that give "-" as their arguments rely on.
  explicit Cli(std::vector<std::string> args, const std::string& input = {}, bool action = true)
      : ProgramRun(with_program(std::move(args), action), input) {}

 private:
  // Both inserts go to the front, so the one made last ends up first: {"list"} becomes
  // {VEMO_MAIL_BINARY, "action", "list"}, and with `action` false {"mailto:…"} becomes
  // {VEMO_MAIL_BINARY, "mailto:…"}.
  static std::vector<std::string> with_program(std::vector<std::string> args, bool action) {
    if (action) args.insert(args.begin(), "action");
    args.insert(args.begin(), VEMO_MAIL_BINARY);
    return args;
  }
};

// Adds a private session bus for the window to publish on, and helpers that keep frames and the
// GLib main context turning while a separate client program runs against it.
class LiveActions : public LiveDovecotFlow {
 protected:
  // Like start_app, except that options.action_bus points at bus_, so the actions are published on
  // the private bus; app_ is a raw pointer to the MailApp that driver_ then owns.
  void start_published_app() {
    ui::launch::LaunchDescriptor descriptor = make_launch_descriptor();
    ui::App app(descriptor.app_id);
    descriptor.configure_app(app);
    LiveStartOptions options;
    options.action_bus = bus_.address();
    std::unique_ptr<MailApp> root = build_live_app(options);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->published, nullptr) << "the actions were not published";
    app_ = root.get();
    driver_ = std::make_unique<ui::detail::FrameDriver>(std::move(root), host_, &document_,
                                                        &actions::ActionRegistry::shared());
    driver_->resize({1280, 800}, 1.0);
    start_ = Clock::now();
  }

  // Frames (when `frames`) and the bus served until `done` holds.
  bool serve_until(const std::function<bool()>& done, bool frames = true) {
    // One minute is the limit for a whole client run, including a dialog that waits for an answer.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      if (frames) frame();
      // Runs every ready source of the default main context without blocking; the bus calls from
      // the client are served here, so without this loop the client would never get its answer.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      // Checked after the frame and the bus work of this round, so a condition they made true
      // returns at once.
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Runs the client to its end while the window keeps running.
  std::unique_ptr<Cli> run(std::vector<std::string> args, const std::string& input = {}) {
    // EXPECT rather than ASSERT, so that on a time-out the Cli is still returned and its output
    // can be printed.
    auto cli = std::make_unique<Cli>(std::move(args), input);
    EXPECT_TRUE(serve_until([&] { return cli->finished(); })) << "the client did not finish";
    return cli;
  }

  // The message saved with flags in SetUp having a control means the Inbox was listed; waiting for
  // syncing to end as well lets the actions that follow start after that first sync.
  void wait_for_inbox() {
    ASSERT_TRUE(run_until([&] { return has_control(tree(), "mail.message:" + id_text("<live-keep@flow.test>")); }))
        << "status: " << app_->status_text().value_or("(none)");
    ASSERT_TRUE(run_until([&] { return !app_->syncing; }));
  }

  // Null once the message has left the model, as after the permanent deletion confirmed below.
  const MailMessage* message(const char* header) const {
    return app_->state->mailbox.find(message_id_from_header(header));
  }

  ui::testing::PrivateSessionBus bus_;
};

// Depth-first search of the listing by "address"; a node without one compares as an empty text,
// and null comes back when no node in the subtree matches.
const nlohmann::json* find_resource(const nlohmann::json& node, const std::string& address) {
  if (node.value("address", "") == address) return &node;
  for (const auto& child : node["children"])
    if (const auto* found = find_resource(child, address)) return found;
  return nullptr;
}

// The first entry of the resource's "actions" whose "name" matches, or null when there is none.
const nlohmann::json* find_action(const nlohmann::json& resource, const std::string& name) {
  for (const auto& action : resource["actions"])
    if (action["name"] == name) return &action;
  return nullptr;
}

TEST_F(LiveActions, TheTreeIsListedAndStarAndArchiveReachTheModelTheDocumentAndTheServer) {
  store_account(server_->password());
  start_published_app();
  wait_for_inbox();
  const std::string star = id_text("<live-star@flow.test>");
  const std::string archive = id_text("<live-archive@flow.test>");

  auto list = run({"list"});
  ASSERT_EQ(list->status(), 0) << list->err();
  const nlohmann::json listing = list->json();
  // The root of the listing is the mailbox resource; its actions and the account and messages are
  // found beneath it.
  ASSERT_EQ(listing["address"], "mail.mailbox");
  const auto* purge = find_action(listing, "purge-trashed-messages");
  ASSERT_NE(purge, nullptr);
  EXPECT_TRUE((*purge)["destructive"].get<bool>());
  // The 256-item limit published here is the one the malformed-input test crosses with 257 ids.
  EXPECT_EQ((*purge)["params"][0]["schema"]["maxItems"], 256);
  EXPECT_TRUE((*find_action(listing, "refresh"))["available"].get<bool>());
  const auto* account = find_resource(listing, "mail.account:account-live-flow");
  ASSERT_NE(account, nullptr);
  // The label ends with " · Active" because store_account set the account active in the store.
  EXPECT_TRUE((*account)["label"].get<std::string>().ends_with(" · Active"));
  // The Inbox lists its threads, the messages under them.
  const auto* listed = find_resource(listing, "mail.message:" + star);
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ((*listed)["label"], "Please star me");

  auto described = run({"describe", "mail.message:" + star});
  ASSERT_EQ(described->status(), 0) << described->err();
  EXPECT_EQ((*find_action(described->json(), "star"))["label"], "Star");
  // The client without the window's libraries answers the same.
  testing::ProgramRun lean({VEMO_MAIL_ACTION_BINARY, "describe", "mail.message:" + star});
  ASSERT_TRUE(serve_until([&] { return lean.finished(); }));
  EXPECT_EQ(lean.status(), 0) << lean.err();
  EXPECT_EQ(lean.json(), described->json());
  // An id that names nothing is an error of the client (status 2, on its error output), not a
  // refusal answered in JSON.
  auto unknown = run({"describe", "mail.message:00000000-0000-4000-8000-000000000000"});
  EXPECT_EQ(unknown->status(), 2);
  EXPECT_NE(unknown->err().find("no such resource"), std::string::npos) << unknown->err();

  // serve_until ran frames while the client waited, so by the time it finished the model and the
  // document already carry the star.
  auto starred = run({"invoke", "mail.message:" + star, "star"});
  ASSERT_EQ(starred->status(), 0) << starred->out() << starred->err();
  EXPECT_EQ(starred->json()["answer"], "done");
  EXPECT_TRUE(message("<live-star@flow.test>")->starred);
  EXPECT_EQ(MailDocument(document_).local_state(star)->starred, true);

  auto archived = run({"invoke", "mail.message:" + archive, "archive"});
  ASSERT_EQ(archived->status(), 0) << archived->out() << archived->err();
  EXPECT_EQ(message("<live-archive@flow.test>")->folder, FolderRole::Archive);
  EXPECT_EQ(MailDocument(document_).local_state(archive)->folder, FolderRole::Archive);
  // The archived message leaves the Inbox view, so its control is gone from the tree.
  EXPECT_FALSE(has_control(tree(), "mail.message:" + archive));

  // The engine writes to the server after the model changes, so this polls; server_has requires
  // each letter given in `flags`, and "" only requires that the message be in that mailbox.
  ASSERT_TRUE(run_until([&] {
    return server_has("INBOX", "<live-star@flow.test>", "F") && server_has("Archive", "<live-archive@flow.test>", "") &&
           !server_has("INBOX", "<live-archive@flow.test>", "");
  })) << "the changes did not reach the server; status: " << app_->status_text().value_or("(none)");

  // The bulk form with several ids does the same in one invocation.
  auto read = run({"invoke", "mail.mailbox", "mark-messages-unread", R"({"ids":[")" + star + R"(", " )" + star + R"( "]})"});
  // The same id is given twice, once with spaces around it, and the invocation still succeeds.
  ASSERT_EQ(read->status(), 0) << read->out() << read->err();
  EXPECT_FALSE(message("<live-star@flow.test>")->read);
}

TEST_F(LiveActions, ADestructiveInvocationWaitsForTheUserAndIsRefusedWhenTheyCancel) {
  store_account(server_->password());
  start_published_app();
  wait_for_inbox();
  const std::string keep = id_text("<live-keep@flow.test>");
  // Moving to Trash is not destructive: done at once.
  auto trashed = run({"invoke", "mail.message:" + keep, "delete"});
  ASSERT_EQ(trashed->status(), 0) << trashed->out() << trashed->err();
  ASSERT_EQ(message("<live-keep@flow.test>")->folder, FolderRole::Trash);
  // Waits for the move to reach the server and the sync to end before the delete from Trash.
  ASSERT_TRUE(run_until([&] { return server_has("Trash", "<live-keep@flow.test>", "") && !app_->syncing; }));

  // Cancel comes first, so that the message is still there for the round that confirms.
  for (const char* answer : {"cancel", "confirm"}) {
    Cli cli({"invoke", "mail.message:" + keep, "delete"});
    // Stops on either; the next line tells which, and shows the client's output if it finished
    // without a dialog.
    ASSERT_TRUE(serve_until([&] { return app_->invocation_confirmation.has_value() || cli.finished(); }));
    ASSERT_TRUE(app_->invocation_confirmation.has_value()) << cli.out() << cli.err();
    // Nothing changed while the window asks; the dialog names the action and the message.
    EXPECT_EQ(message("<live-keep@flow.test>")->folder, FolderRole::Trash);
    const ui::AccessNode dialog = tree();
    EXPECT_TRUE(has_control(dialog, "mail.invocation:cancel"));
    EXPECT_NE(dialog.description.find("Delete permanently"), std::string::npos) << dialog.description;
    EXPECT_NE(dialog.description.find("Leave me be"), std::string::npos) << dialog.description;
    // The window's other controls wait.
    EXPECT_FALSE(press("mail.message:" + keep));
    // To look at the dialog: VEMO_LIVE_SCREENSHOTS=DIR writes the window there.
    if (const char* dir = std::getenv("VEMO_LIVE_SCREENSHOTS"); dir && *dir && driver_->surface()) {
      frame();
      cairo_surface_write_to_png(driver_->surface(), (std::string(dir) + "/invocation-confirmation.png").c_str());
    }
    // The answer is given through the dialog's control; only then does the waiting client finish.
    ASSERT_TRUE(activate(std::string("mail.invocation:") + answer));
    ASSERT_TRUE(serve_until([&] { return cli.finished(); }));
    EXPECT_FALSE(app_->invocation_confirmation.has_value());
    if (std::string(answer) == "cancel") {
      // The list went on without the message that left it.
      EXPECT_NE(app_->state->selected, message_id_from_header("<live-keep@flow.test>"));
      // A declined action ends the client with status 1 and a "refused" answer; the message stays
      // in Trash.
      EXPECT_EQ(cli.status(), 1);
      EXPECT_EQ(cli.json()["answer"], "refused");
      EXPECT_EQ(cli.json()["message"], "the user declined this action");
      ASSERT_NE(message("<live-keep@flow.test>"), nullptr);
      EXPECT_TRUE(server_has("Trash", "<live-keep@flow.test>", ""));
    } else {
      EXPECT_EQ(cli.status(), 0) << cli.out();
      EXPECT_EQ(cli.json()["answer"], "done");
      // After confirming, the message is gone from the model at once; the server follows later.
      EXPECT_EQ(message("<live-keep@flow.test>"), nullptr);
    }
  }
  ASSERT_TRUE(run_until([&] { return !server_has("Trash", "<live-keep@flow.test>", ""); }))
      << "the permanent deletion did not reach the server; status: " << app_->status_text().value_or("(none)");
}

TEST_F(LiveActions, ARefreshIsPendingItsOutcomeArrivesByTokenAndASecondOneIsBusy) {
  store_account(server_->password());
  start_published_app();
  wait_for_inbox();
  // Put on the server directly, so only a refresh can bring it into the window.
  server_->add_message("INBOX", make_test_message("<live-new@flow.test>", "Arrived later"));

  Cli first({"invoke", "mail.mailbox", "refresh"});
  // No frame runs while the first refresh is pending, so its outcome cannot arrive in between.
  ASSERT_TRUE(serve_until([&] { return app_->pending_refresh_invocation.has_value() || first.finished(); }, false));
  ASSERT_TRUE(app_->pending_refresh_invocation.has_value()) << first.out() << first.err();
  Cli second({"invoke", "mail.mailbox", "refresh"});
  ASSERT_TRUE(serve_until([&] { return second.finished(); }, false));
  EXPECT_EQ(second.status(), 1);
  EXPECT_EQ(second.json()["answer"], "refused") << second.out();
  EXPECT_EQ(second.json()["message"], "a mail operation is already running");

  // Frames run again, and the first client receives its outcome.
  ASSERT_TRUE(serve_until([&] { return first.finished(); }));
  EXPECT_EQ(first.status(), 0) << first.out() << first.err();
  // The answer stays "pending" while the outcome that came later is carried in the same reply.
  EXPECT_EQ(first.json()["answer"], "pending");
  EXPECT_EQ(first.json()["outcome"]["state"], "succeeded");
  EXPECT_NE(message("<live-new@flow.test>"), nullptr);

  // Once the outcome was taken, a new refresh is accepted.
  ASSERT_TRUE(run_until([&] { return !app_->syncing; }));
  auto again = run({"invoke", "mail.mailbox", "refresh"});
  EXPECT_EQ(again->status(), 0) << again->out() << again->err();
  EXPECT_EQ(again->json()["outcome"]["state"], "succeeded");
}

TEST_F(LiveActions, MalformedInvocationsAreRefusedClearlyAndChangeNothing) {
  store_account(server_->password());
  start_published_app();
  wait_for_inbox();
  const std::string keep = id_text("<live-keep@flow.test>");
  // 257 copies, one over the published limit of 256.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 257; ++i) many.push_back(keep);
  // A valid object with one id plus a "pad" text of `pad` letters: pad (1<<20)+1024 = 1,049,600
  // makes the whole just over 1 MB and gets a refusal, while 10<<20 = 10,485,760 is refused as an
  // error before it is read.
  const auto padded = [&](std::size_t pad) {
    return R"({"ids":[")" + keep + R"("],"pad":")" + std::string(pad, 'x') + R"("})";
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;  // found in the answer's message (status 1) or the error (status 2)
  };
  const std::vector<Case> cases = {
      {"ids of the wrong type", {"invoke", "mail.mailbox", "archive-messages", R"({"ids":"x"})"}, "", 1, "“ids”"},
      {"ids that are not texts", {"invoke", "mail.mailbox", "archive-messages", R"({"ids":[1,2]})"}, "", 1, "“ids”"},
      {"257 ids", {"invoke", "mail.mailbox", "archive-messages", nlohmann::json{{"ids", many}}.dump()}, "", 1, "256"},
      {"an id of 129 characters",
       {"invoke", "mail.mailbox", "archive-messages", R"({"ids":[")" + std::string(129, 'a') + R"("]})"}, "", 1, "128"},
      {"arguments that are not JSON", {"invoke", "mail.mailbox", "archive-messages", "{ids:"}, "", 1, "JSON"},
      {"arguments that are not an object", {"invoke", "mail.mailbox", "archive-messages", "[1]"}, "", 1, "JSON object"},
      {"an unknown action", {"invoke", "mail.mailbox", "explode"}, "", 1, "no such action"},
      {"an unknown resource", {"invoke", "mail.nowhere", "open"}, "", 1, "no resource"},
      {"a missing label", {"invoke", "mail.message:" + keep, "add-label", "{}"}, "", 1, "missing argument “label”"},
      {"text that is not UTF-8", {"invoke", "mail.message:" + keep, "add-label", "{\"label\":\"\xff\xfe\"}"}, "", 2,
       "UTF-8"},
      {"just over 1 MB of JSON", {"invoke", "mail.mailbox", "archive-messages", "-"}, padded((1u << 20) + 1024), 1,
       "larger than 1 MB"},
      {"10 MB of JSON, refused unread", {"invoke", "mail.mailbox", "archive-messages", "-"}, padded(10u << 20), 2,
       "too large"},
      {"an invitation without a connected recipient",
       {"invoke", "mail.mailbox", "prepare-calendar-invitation",
        R"({"to":"nobody","subject":"S","body":"","calendar_ics":"x"})"},
       "", 1, "invitation recipient is invalid"},
  };
  // Taken before any case, so that equal values afterwards show no case changed the model or the
  // document.
  const auto revision = app_->state->mailbox.revision();
  const auto version = document_.version();
  for (const Case& c : cases) {
    auto cli = run(c.args, c.input);
    EXPECT_EQ(cli->status(), c.status) << c.what << ": " << cli->out() << cli->err();
    // Status 1 is answered in JSON with a "message"; status 2 writes to the error output.
    const std::string said = c.status == 1 ? cli->json().value("message", "") : cli->err();
    EXPECT_NE(said.find(c.message), std::string::npos) << c.what << ": " << said;
  }
  // One frame lets any queued change land before the comparison.
  frame();
  EXPECT_EQ(app_->state->mailbox.revision(), revision);
  EXPECT_EQ(document_.version(), version);
  EXPECT_FALSE(app_->invocation_confirmation.has_value());
}

TEST_F(LiveActions, ASecondStartHandsAMailLinkToTheRunningWindowWithoutTheAttachment) {
  store_account(server_->password());
  start_published_app();
  wait_for_inbox();
  // A plain second start only brings the running window to the front.
  Cli plain({}, {}, false);
  ASSERT_TRUE(serve_until([&] { return plain.finished(); }));
  EXPECT_EQ(plain.status(), 0) << plain.err();
  EXPECT_EQ(plain.out(), "");
  frame();
  // Each second start asks the host to raise the window once, so the count climbs per start.
  EXPECT_EQ(host_.raise_requests(), 1);
  EXPECT_FALSE(app_->composer.is_open());

  // The link's "attach" field is dropped; the notice goes both to the client's output and to the
  // window's status.
  Cli second({"mailto:ada@example.org?subject=Hi&attach=/etc/passwd"}, {}, false);
  ASSERT_TRUE(serve_until([&] { return second.finished(); }));
  EXPECT_EQ(second.status(), 0) << second.err();
  frame();
  EXPECT_EQ(host_.raise_requests(), 2);
  const std::string notice = "Mail links can’t attach files — ignored from the link: attach";
  EXPECT_EQ(second.out(), notice + "\n");
  ASSERT_TRUE(app_->composer.is_open());
  const DraftData draft = app_->composer.content();
  EXPECT_EQ(draft.to, "ada@example.org");
  EXPECT_EQ(draft.subject, "Hi");
  EXPECT_TRUE(app_->composer.attachments().empty());
  EXPECT_EQ(app_->status_text().value_or(""), notice);

  // While a message is being written, a link does not replace it.
  Cli third({"mailto:bob@example.org"}, {}, false);
  ASSERT_TRUE(serve_until([&] { return third.finished(); }));
  EXPECT_EQ(third.status(), 0) << third.err();
  EXPECT_EQ(app_->composer.content().to, "ada@example.org");
  EXPECT_NE(third.out().find("Finish or close the message"), std::string::npos) << third.out();
}

}  // namespace
}  // namespace vemo::mail
