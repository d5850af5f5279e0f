// Invocations from other programs: to the document through the registry, or to the application.
#include "actions/action_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "qdoc/document.hpp"

namespace vemo::actions {
namespace {

// Document changes of the tests' own kind: {"key": …, "text": …} put into the root map.
Result<void> put_note(std::string_view payload, qdoc::Document& document) {
  // Unparseable or text-less payloads are both refused as "a note needs text"; a missing key falls
  // back to the empty string.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object() || json.value("text", "").empty()) return fail(Error("a note needs text"));
  return document.map_put(document.root(), json.value("key", ""), json.value("text", ""));
}

// The application side: records what it is handed and answers Pending.
struct RecordingTarget : InvocationTarget {
  std::string address;
  std::string payload;
  std::optional<AdmissionMode> mode;
  InvocationToken token;

  InvocationAnswer invoke_with_admission(std::string_view a, const ActionArgs& args, AdmissionMode m,
                                         const InvocationToken& t) override {
    address = a;
    payload = args.json();
    mode = m;
    token = t;
    return Pending{};
  }
  std::optional<InvocationOutcome> take_outcome(const InvocationToken&, bool) override { return std::nullopt; }
};

// Gives every handler lambda the same Result<EncodedAction> return type.
Result<EncodedAction> encode(std::string kind, std::string payload) {
  return EncodedAction{std::move(kind), std::move(payload)};
}

// The tree has one action for each path. Note and draft-note change the document, draft-note
// declaring that it touches mail.draft. Compose and the child's open go to the application.
// Refresh is unavailable.
Resource mailbox() {
  return Resource("mail.mailbox", "mail.mailbox", "Mailbox")
      .with_action(ActionSpec("note", "Note").with_param(ActionParam("text", "Text")).with_handler([](const ActionArgs& a) {
        return encode("test.note", nlohmann::json{{"key", "k"}, {"text", a.text("text").value()}}.dump());
      }))
      .with_action(ActionSpec("draft-note", "Draft note")
                       .with_contract(ActionContract().touches({"mail.draft"}))
                       .with_handler([](const ActionArgs&) { return encode("test.note", R"({"key":"d","text":"x"})"); }))
      .with_action(ActionSpec("compose", "Compose message").with_handler([](const ActionArgs&) {
        return encode("mail.operation", "\"ComposeNew\"");
      }))
      .with_action(ActionSpec("refresh", "Refresh current folder")
                       .with_contract(ActionContract().unavailable_because("account_offline",
                                                                           "No connected mail account is available"))
                       .with_handler([](const ActionArgs&) { return encode("mail.operation", "\"RefreshCurrentFolder\""); }))
      .with_child(Resource("mail.message:1", "mail.message", "Hello").with_action(
          ActionSpec("open", "Open message").with_handler([](const ActionArgs&) {
            return encode("mail.operation", R"({"RevealMessage":{"id":"1"}})");
          })));
}

class Runtime : public ::testing::Test {
 protected:
  // Only test.note is registered, so "mail.operation" actions fall through to the target.
  Runtime() { registry_.register_erased("test.note", put_note); }
  InvocationAnswer invoke(std::string_view address, std::string_view action, const ActionArgs& args,
                          AdmissionMode mode = AdmissionMode::with_outcome) {
    // A new runtime is built for each call over the same registry, while the document and target
    // persist across the calls of one test.
    return ActionRuntime(registry_).invoke(root_, address, action, args, mode, token_, document_, target_);
  }
  ActionRegistry registry_;
  Resource root_ = mailbox();
  qdoc::Document document_ = qdoc::Document::in_memory();
  RecordingTarget target_;
  InvocationToken token_ = InvocationToken::random();
};

TEST_F(Runtime, DocumentChangesAreAppliedAndAnsweredDone) {
  auto answer = invoke("mail.mailbox", "note", ActionArgs::from_texts({{"text", "hi"}}));
  // With no touches declared, Done lists the invoked resource's own address; draft-note lists what
  // its contract touches instead.
  EXPECT_EQ(answer, InvocationAnswer(Done{{"mail.mailbox"}}));
  EXPECT_EQ(document_.map_get(document_.root(), "k")->as_text(), "hi");
  EXPECT_EQ(invoke("mail.mailbox", "draft-note", {}), InvocationAnswer(Done{{"mail.draft"}}));
  EXPECT_TRUE(target_.address.empty());  // the application saw none of it
}

TEST_F(Runtime, DeclinesAndRefusesWithoutChangingAnything) {
  log::Record last{};
  // The sink keeps only the most recent record. It is set while `cases` is built, because the
  // invocations run during that initialisation.
  log::set_sink([&](const log::Record& r) { last = r; });
  // Declined covers an unknown address, an unknown action and inspect mode. Refused carries the
  // reason: the contract's unavailability, a missing argument, or the document refusing the
  // change.
  const std::vector<std::pair<InvocationAnswer, InvocationAnswer>> cases = {
      {invoke("mail.nothing", "note", {}), Declined{}},
      {invoke("mail.mailbox", "nothing", {}), Declined{}},
      {invoke("mail.mailbox", "note", ActionArgs::from_texts({{"text", "x"}}), AdmissionMode::inspect), Declined{}},
      {invoke("mail.mailbox", "refresh", {}), Refused{"No connected mail account is available"}},
      {invoke("mail.mailbox", "note", {}), Refused{"missing argument “text”"}},
      {invoke("mail.mailbox", "note", ActionArgs::from_texts({{"text", ""}})), Refused{"a note needs text"}},
  };
  // The sink is removed before `last` goes out of scope, since the sink writes into it.
  log::set_sink(nullptr);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << i;
  EXPECT_EQ(document_.map_size(document_.root()), 0u);
  // The last record comes from the empty-text case, whose document apply failed.
  EXPECT_EQ(last.message, "action dispatch failed");
  EXPECT_TRUE(target_.address.empty());
}

TEST_F(Runtime, OperationsGoToTheApplicationWithTheirPayload) {
  EXPECT_EQ(invoke("mail.message:1", "open", {}, AdmissionMode::interactive), InvocationAnswer(Pending{}));
  EXPECT_EQ(target_.address, "mail.operation");
  EXPECT_EQ(target_.payload, R"({"RevealMessage":{"id":"1"}})");
  // The admission mode and the token reach the application unchanged.
  EXPECT_EQ(target_.mode, AdmissionMode::interactive);
  EXPECT_EQ(target_.token, token_);

  EXPECT_EQ(invoke("mail.mailbox", "compose", {}), InvocationAnswer(Pending{}));
  EXPECT_EQ(target_.payload, "\"ComposeNew\"");  // bare operations arrive as they were encoded
}

}  // namespace
}  // namespace vemo::actions
