// The registry of action kinds and the action host, over a real in-memory document.
#include "actions/action_host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "qdoc/document.hpp"

namespace vemo::actions {
namespace {

// A small action kind of the tests' own: put a text under a key of the document's root map.
struct PutNote {
  std::string key;
  std::string text;
};

// Parsing without exceptions turns bad JSON into a discarded value, which is not an object. So
// "not json" gets the same error as a missing key, and an absent "text" becomes empty.
Result<PutNote> decode_put_note(std::string_view payload) {
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (!json.is_object() || !json.contains("key") || !json["key"].is_string()) {
    return fail(Error("note payload needs a text “key”"));
  }
  return PutNote{json["key"].get<std::string>(), json.value("text", "")};
}

// An empty text is refused here rather than in decoding, so that decode failures and apply
// failures can both be exercised.
Result<void> apply_put_note(const PutNote& note, qdoc::Document& document) {
  if (note.text.empty()) return fail(Error("a note needs text"));
  return document.map_put(document.root(), note.key, note.text);
}

// Routes log records into `records` for as long as the object lives and removes the sink when it
// is destroyed. field() returns "(missing)" for an absent field name and throws through at() for a
// record index that does not exist.
class CapturedLog {
 public:
  CapturedLog() {
    log::set_sink([this](const log::Record& record) { records.push_back(record); });
  }
  ~CapturedLog() { log::set_sink(nullptr); }
  std::vector<log::Record> records;

  std::string field(std::size_t i, const std::string& name) const {
    for (const auto& f : records.at(i).fields) {
      if (f.name == name) return f.value;
    }
    return "(missing)";
  }
};

// The first member is what failures log as the "application" field.
const ActionContext kContext{"org.vemo.Mail", "Mail"};

TEST(ActionHost, AppliesARegisteredKindToTheDocument) {
  ActionRegistry registry;
  registry.register_kind<PutNote>("test.note", decode_put_note, apply_put_note);
  EXPECT_TRUE(registry.contains("test.note"));
  EXPECT_FALSE(registry.contains("test.other"));

  auto document = qdoc::Document::in_memory();
  CapturedLog log;
  EXPECT_TRUE(action_host::ActionHost(registry).dispatch(
      document, kContext, EncodedAction{"test.note", R"({"key":"greeting","text":"hello"})"}));
  // A successful dispatch logs nothing.
  EXPECT_TRUE(log.records.empty());
  auto value = document.map_get(document.root(), "greeting");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_text(), "hello");
}

TEST(ActionHost, LogsAndReturnsEveryFailureAndChangesNothing) {
  ActionRegistry registry;
  registry.register_kind<PutNote>("test.note", decode_put_note, apply_put_note);
  struct Case {
    EncodedAction action;
    std::string error;
  };
  // There is one case for each way dispatch can fail: unknown kind, unparseable payload, missing
  // key, and apply refusing empty text.
  const std::vector<Case> cases = {
      {{"test.unknown", "{}"}, "no action kind “test.unknown” is registered"},
      {{"test.note", "not json"}, "note payload needs a text “key”"},
      {{"test.note", R"({"text":"no key"})"}, "note payload needs a text “key”"},
      {{"test.note", R"({"key":"k","text":""})"}, "a note needs text"},
  };
  for (const auto& c : cases) {
    auto document = qdoc::Document::in_memory();
    // A fresh document and log are made for each case, so each case must produce exactly one
    // warning and leave its document empty.
    CapturedLog log;
    auto dispatched = action_host::ActionHost(registry).dispatch(document, kContext, c.action);
    ASSERT_FALSE(dispatched) << c.action.payload;
    EXPECT_EQ(dispatched.error().message, c.error);
    ASSERT_EQ(log.records.size(), 1u) << c.action.payload;
    EXPECT_EQ(log.records[0].level, log::Level::warn);
    EXPECT_EQ(log.records[0].message, "action dispatch failed");
    EXPECT_EQ(log.field(0, "error"), c.error);
    EXPECT_EQ(log.field(0, "kind"), c.action.kind);
    EXPECT_EQ(log.field(0, "application"), "org.vemo.Mail");
    EXPECT_EQ(document.map_size(document.root()), 0u);
  }
}

// The shared registry lives for the whole process, so this test uses a kind name of its own to
// keep clear of the other tests' registrations.
TEST(ActionHost, DispatchWithContextUsesTheSharedRegistry) {
  auto& shared = ActionRegistry::shared();
  shared.register_kind<PutNote>("test.shared-note", decode_put_note, apply_put_note);
  auto document = qdoc::Document::in_memory();
  // dispatch_with_context's result is not checked here; the document shows success, and the log
  // shows the failure later.
  action_host::ActionHost::dispatch_with_context(document, kContext,
                                                 EncodedAction{"test.shared-note", R"({"key":"a","text":"b"})"});
  EXPECT_TRUE(document.map_contains(document.root(), "a"));
  // A later registration under the same kind replaces the first.
  shared.register_kind<PutNote>("test.shared-note", decode_put_note,
                                [](const PutNote&, qdoc::Document&) -> Result<void> { return fail(Error("replaced")); });
  CapturedLog log;
  action_host::ActionHost::dispatch_with_context(document, kContext,
                                                 EncodedAction{"test.shared-note", R"({"key":"c","text":"d"})"});
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.field(0, "error"), "replaced");
  EXPECT_FALSE(document.map_contains(document.root(), "c"));
}

}  // namespace
}  // namespace vemo::actions
