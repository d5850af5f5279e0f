// Invocations from other programs handed to MailApp: decoding, admission by mode, what is carried
// out at once, the refusal texts, outcomes by token, and a mailbox change applied by the runtime
// reaching the model and the engine. Over the sample mailbox, without a running engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "actions/action_registry.hpp"
#include "actions/action_runtime.hpp"
#include "actions/mail_action.hpp"
#include "app/app_launch.hpp"
#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "doc/mail_document.hpp"
#include "qdoc/document.hpp"

namespace vemo::mail {
namespace {

using actions::ActionArgs;
using actions::AdmissionMode;
using actions::Declined;
using actions::Done;
using actions::InvocationAnswer;
using actions::InvocationToken;
using actions::Refused;

// Used as the invitation's calendar and compared byte for byte after the draft is stored and after
// it is saved from the composer.
constexpr const char* kIcs = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// Every JSON passed here must be accepted by from_payload, because the result is dereferenced
// without a check.
ActionArgs payload(const std::string& json) { return *ActionArgs::from_payload(json); }

// Builds a one-field operation such as op("Reply", "m") → {"Reply":{"id":"m"}}. The id is pasted
// in unescaped, so it must need no JSON escaping.
std::string op(const std::string& name, const std::string& id) {
  return R"({")" + name + R"(":{"id":")" + id + R"("}})";
}

class Invocations : public ::testing::Test {
 protected:
  // Registers the mail action kind in the shared registry, which
  // AChangeAppliedByTheRuntimeReachesTheModelAtOnce relies on. It then builds the preview app over
  // the empty document and remembers an unread Inbox message.
  void SetUp() override {
    actions::ActionRegistry::shared().register_kind<MailAction>(std::string(kMailActionKind), decode_mail_action,
                                                                apply_mail_action);
    app_ = build_preview_app("wide");
    app_->sync_at(&document_, 0);
    // The `!unread_` guard keeps the first unread message in list order.
    for (const MailMessage* message : app_->state->mailbox.list_folder(FolderRole::Inbox)) {
      if (!message->read && !unread_) unread_ = message->id;
    }
    ASSERT_TRUE(unread_);
    // Clears the status that the sync left, so the later status comparisons see only what an
    // invocation set.
    app_->state->status.reset();
  }

  std::string unread_text() const { return message_id_text(*unread_); }

  qdoc::Document document_ = qdoc::Document::in_memory();
  std::unique_ptr<MailApp> app_;
  std::optional<MessageId> unread_;
  InvocationToken token_ = InvocationToken::random();
};

TEST_F(Invocations, AnswersAndRefusalsFollowTheModeAndTheOperation) {
  // A well-formed id that the sample mailbox does not hold. The invalid-id cases use "x" and
  // "nope" instead.
  const std::string gone = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* what;
    std::string address;
    std::string operation;
    AdmissionMode mode;
    bool perform;  // perform at once instead of invoke with admission
    InvocationAnswer answer;
  };
  // Declined means the address or the mode does not take the operation, while Refused carries a
  // reason. The same operation can answer differently by path. Without an engine, a refresh
  // through admission cannot be queued, while a refresh performed at once finds no connected
  // account. Opening a message performed at once is refused outright, even for an unknown id.
  const std::vector<Case> cases = {
      {"another client's address", "other.operation", R"("ComposeNew")", AdmissionMode::interactive, false, Declined{}},
      {"undecodable operation", "mail.operation", R"({"Nope":{}})", AdmissionMode::interactive, false,
       Refused{std::string(decode_mail_operation(R"({"Nope":{}})").error().message)}},
      {"open in the mode with outcome", "mail.operation", op("RevealMessage", "x"), AdmissionMode::with_outcome, false,
       Declined{}},
      {"open with a bad id", "mail.operation", op("RevealMessage", "x"), AdmissionMode::interactive, false,
       Refused{"invalid message id"}},
      {"open a message not loaded", "mail.operation", op("RevealMessage", gone), AdmissionMode::interactive, false,
       Refused{"message is no longer loaded"}},
      {"open performed at once", "mail.operation", op("RevealMessage", gone), AdmissionMode::interactive, true,
       Refused{"Open message must use the admitted mutable operation path"}},
      {"inspect a message not loaded", "mail.operation", op("InspectMessage", gone), AdmissionMode::interactive, true,
       Refused{"message is no longer loaded"}},
      {"reply with a bad id", "mail.operation", op("Reply", "nope"), AdmissionMode::interactive, true,
       Refused{"invalid message id"}},
      {"forward a message not loaded", "mail.operation", op("Forward", gone), AdmissionMode::interactive, true,
       Refused{"message is no longer loaded"}},
      {"unknown folder", "mail.operation", R"({"RevealFolder":{"folder":"nowhere"}})", AdmissionMode::interactive, true,
       Refused{"folder no longer exists"}},
      {"unknown account", "mail.operation", R"({"RevealAccount":{"id":"nobody"}})", AdmissionMode::interactive, true,
       Refused{"account no longer exists"}},
      {"refresh without an engine", "mail.operation", R"("RefreshCurrentFolder")", AdmissionMode::with_outcome, false,
       Refused{"mail refresh could not be queued"}},
      {"refresh at once without an engine", "mail.operation", R"("RefreshCurrentFolder")", AdmissionMode::with_outcome,
       true, Refused{"no connected mail account is available"}},
      {"save at once", "mail.operation", R"({"SaveAttachment":{"message_id":"x","index":0}})",
       AdmissionMode::with_outcome, true, Refused{"Save attachment must use the admitted portal operation path"}},
      {"save with a bad id", "mail.operation", R"({"SaveAttachment":{"message_id":"x","index":0}})",
       AdmissionMode::with_outcome, false, Refused{"invalid message id"}},
      {"compose in the mode with outcome", "mail.operation", R"("ComposeNew")", AdmissionMode::with_outcome, false,
       Declined{}},
      {"anything in the inspecting mode", "mail.operation", R"("ComposeNew")", AdmissionMode::inspect, true, Declined{}},
  };
  // Status, selection and document version are taken before each case, so the checks below can
  // prove that a decline or a refusal left all three untouched.
  for (const Case& c : cases) {
    const auto status = app_->state->status;
    const auto selected = app_->state->selected;
    const auto version = document_.version();
    // Only the admission path takes the fixture's token; perform_now carries the operation out
    // without one.
    InvocationAnswer answer = c.perform
                                  ? app_->perform_now(c.address, payload(c.operation), c.mode, &document_)
                                  : app_->invoke_with_admission(c.address, payload(c.operation), c.mode, token_, &document_);
    EXPECT_EQ(answer, c.answer) << c.what;
    // A refusal or a decline changes nothing.
    EXPECT_EQ(app_->state->status, status) << c.what;
    EXPECT_EQ(app_->state->selected, selected) << c.what;
    EXPECT_EQ(document_.version(), version) << c.what;
    EXPECT_FALSE(app_->composer.is_open()) << c.what;
  }
}

// Three paths with one message. Under with_outcome, RevealMessage is declined. InspectMessage
// performed at once previews the message without marking it read. Only an interactive
// RevealMessage marks it read, in both the model and the document, and selects it.
TEST_F(Invocations, OpeningMarksReadOnlyOnTheInteractivePath) {
  const std::string open = op("RevealMessage", unread_text());
  EXPECT_EQ(app_->invoke_with_admission("mail.operation", payload(open), AdmissionMode::with_outcome, token_, &document_),
            InvocationAnswer{Declined{}});
  EXPECT_FALSE(app_->state->mailbox.find(*unread_)->read);

  EXPECT_EQ(app_->perform_now("mail.operation", payload(op("InspectMessage", unread_text())),
                              AdmissionMode::interactive, &document_),
            InvocationAnswer{Done{}});
  EXPECT_FALSE(app_->state->mailbox.find(*unread_)->read);
  EXPECT_EQ(app_->state->preview, unread_);
  EXPECT_EQ(app_->state->status, "Previewing without changing this message’s read state");

  EXPECT_EQ(app_->invoke_with_admission("mail.operation", payload(open), AdmissionMode::interactive, token_, &document_),
            InvocationAnswer{Done{}});
  EXPECT_TRUE(app_->state->mailbox.find(*unread_)->read);
  EXPECT_EQ(app_->state->selected, unread_);
  // A fresh MailDocument view over document_ shows that the read flag was written to the document,
  // not only to the model.
  EXPECT_EQ(MailDocument(document_).local_state(unread_text())->read, true);
}

TEST_F(Invocations, CalendarInvitationIsCheckedThenReplacesTheDraft) {
  // The payload is built with nlohmann::json, so the recipient is escaped properly. The padded
  // subject checks the trimming.
  auto invitation = [](const std::string& to) {
    return nlohmann::json{{"PrepareCalendarInvitation",
                           {{"to", to}, {"subject", " Planning "}, {"body", "Agenda attached"}, {"calendar_ics", kIcs}}}}
        .dump();
  };
  // An earlier draft with an HTML body is saved first, so the test can show that the invitation
  // replaces the whole draft.
  DraftData earlier;
  earlier.to = "old@example.org";
  earlier.subject = "Earlier";
  earlier.body = "Earlier text";
  earlier.html_body = "<p>Earlier text</p>";
  ASSERT_TRUE(MailDocument(document_).save_draft(earlier));
  const auto version = document_.version();

  // A recipient that is not an address is refused before any write: the version is unchanged and
  // the old recipient stays.
  EXPECT_EQ(app_->invoke_with_admission("mail.operation", payload(invitation("nobody")), AdmissionMode::with_outcome,
                                        token_, &document_),
            InvocationAnswer{Refused{"invitation recipient is invalid"}});
  EXPECT_FALSE(app_->composer.is_open());
  EXPECT_EQ(document_.version(), version);
  EXPECT_EQ(MailDocument(document_).load_draft().to, "old@example.org");

  // Only the mode with outcome prepares an invitation.
  EXPECT_EQ(app_->invoke_with_admission("mail.operation", payload(invitation("ada@example.org")),
                                        AdmissionMode::interactive, token_, &document_),
            InvocationAnswer{Declined{}});
  // With a padded but valid recipient, the invitation is accepted: the recipient is stored
  // trimmed, and the answer names "mail.draft".
  EXPECT_EQ(app_->invoke_with_admission("mail.operation", payload(invitation(" ada@example.org ")),
                                        AdmissionMode::with_outcome, token_, &document_),
            InvocationAnswer{Done{{"mail.draft"}}});
  const DraftData stored = MailDocument(document_).load_draft();
  EXPECT_EQ(stored.to, "ada@example.org");
  EXPECT_EQ(stored.subject, "Planning");
  EXPECT_EQ(stored.calendar_ics, kIcs);
  // The invitation's draft has no HTML body, so the earlier draft's is gone: it can never be sent
  // in place of the invitation's text.
  EXPECT_EQ(stored.html_body, std::nullopt);
  EXPECT_TRUE(app_->composer.is_open());
  EXPECT_EQ(app_->state->status, "Invitation prepared — review it before sending");
  const DraftData shown = app_->composer.content();
  EXPECT_EQ(shown.body, "Agenda attached");
  EXPECT_EQ(shown.html_body.value_or("").find("Earlier"), std::string::npos);
  EXPECT_EQ(shown.calendar_ics, kIcs);

  // Saved from the composer, the draft keeps its invitation.
  app_->composer_outcome(ComposerOutcome::SaveDraft, &document_);
  EXPECT_EQ(app_->state->status, "Draft saved to Drafts");
  EXPECT_EQ(MailDocument(document_).load_draft().calendar_ics, kIcs);
  const auto drafts = MailDocument(document_).stored_drafts();
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].draft.calendar_ics, kIcs);
  EXPECT_EQ(drafts[0].draft.body, "Agenda attached");
}

// take_outcome hands an outcome only to its own token, and only once; the bool asks for
// cancellation. Asking under a different token leaves the outcome pending. While it stays pending,
// a new refresh is refused as busy.
TEST_F(Invocations, OutcomesAreTakenOnceByTheirToken) {
  const InvocationToken other = InvocationToken::random();
  EXPECT_EQ(app_->take_outcome(token_, true), std::nullopt);  // nothing pending: cancelling returns nothing
  app_->refresh_outcome = actions::InvocationOutcome{token_, actions::OutcomeSucceeded{}};
  EXPECT_EQ(app_->take_outcome(other, false), std::nullopt);
  // While the outcome is not taken, another refresh is refused as busy.
  EXPECT_EQ(app_->invoke_with_outcome("mail.operation", payload(R"("RefreshCurrentFolder")"), AdmissionMode::with_outcome,
                                      other),
            InvocationAnswer{Refused{"a mail operation is already running"}});
  auto taken = app_->take_outcome(token_, false);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, token_);
  EXPECT_EQ(app_->take_outcome(token_, false), std::nullopt);
  // A sync that was asked for makes a refresh busy; one the push watch started does not.
  const Uuid asked = Uuid::v4();
  app_->pending_ops.emplace(asked, CommandKind::fetch_folder);
  EXPECT_EQ(app_->invoke_with_outcome("mail.operation", payload(R"("RefreshCurrentFolder")"), AdmissionMode::with_outcome,
                                      other),
            InvocationAnswer{Refused{"a mail operation is already running"}});
  app_->push_fetches.emplace(asked, MailApp::PushFetch{"inbox", "ada@example.org", FolderRole::Inbox, ""});
  EXPECT_FALSE(app_->requested_sync_running());
  app_->pending_ops.erase(asked);
  app_->push_fetches.erase(asked);
  // A pending save is abandoned by its cancellation.
  app_->pending_save_invocation = PendingSaveInvocation{other};
  auto cancelled = app_->take_outcome(other, true);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->result, (decltype(cancelled->result){actions::OutcomeCancelled{"attachment save cancelled"}}));
  EXPECT_FALSE(app_->pending_save_invocation);
}

TEST_F(Invocations, AChangeAppliedByTheRuntimeReachesTheModelAtOnce) {
  const std::string id = unread_text();
  actions::EncodedAction star{std::string(kMailActionKind),
                              encode_mail_action(MailAction{MailAction::SetStarred{{id}, true}})};
  // Applying through the shared registry changes only the document. The model changes only when
  // replay_applied_action hands the same encoded action to the app.
  ASSERT_TRUE(actions::ActionRegistry::shared().apply(star, document_));
  EXPECT_FALSE(app_->state->mailbox.find(*unread_)->starred);  // the model follows the document…
  app_->replay_applied_action(star, &document_);
  EXPECT_TRUE(app_->state->mailbox.find(*unread_)->starred);  // …at once
}

}  // namespace
}  // namespace vemo::mail
