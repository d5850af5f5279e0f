// Published resources, invocation arguments and their schema checks, tokens.
#include "actions/resource.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vemo::actions {
namespace {

// The message-id parameter of the bulk mail actions.
constexpr const char* kIdsSchema =
    R"({"type":"array","minItems":1,"maxItems":256,"items":{"type":"string","minLength":1,"maxLength":128}})";

// Builds {"ids": [...]} with `count` ids; for example, count 2 gives {"ids":["m0","m1"]}.
std::string ids_json(std::size_t count, const std::string& id = "m") {
  nlohmann::json ids = nlohmann::json::array();
  for (std::size_t i = 0; i < count; ++i) ids.push_back(id + std::to_string(i));
  return nlohmann::json{{"ids", ids}}.dump();
}

ActionSpec archive_spec() {
  return ActionSpec("archive-messages", "Archive messages")
      .with_input_summary("message ids…")
      .with_param(ActionParam("ids", "Stable ids of loaded messages to archive together").with_schema(kIdsSchema))
      .with_handler([](const ActionArgs& args) -> Result<EncodedAction> {
        // The schema has already passed by the time the handler runs, but array() can still fail,
        // and its error is passed on as is.
        auto ids = args.array("ids");
        if (!ids) return fail(std::move(ids).error());
        return EncodedAction{"mail.action", nlohmann::json{{"Move", {{"ids", *ids}, {"folder", "archive"}}}}.dump()};
      });
}

TEST(ActionArgs, ReadsTextsArraysAndNumbersWithClearErrors) {
  // "mixed" and "neg" exist only to exercise the error messages below.
  auto args = ActionArgs::from_json(R"({"to":"ana@example.com","ids":["a","b"],"index":3,"neg":-1,"mixed":["a",1]})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("to").value(), "ana@example.com");
  EXPECT_EQ(args->array("ids").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args->unsigned_integer("index").value(), 3u);
  EXPECT_TRUE(args->has("ids"));
  EXPECT_FALSE(args->has("subject"));

  // Every argument error carries the code vemo.invalid_arguments.
  const std::vector<std::pair<Result<std::string>, std::string>> text_errors = {
      {args->text("subject"), "missing argument “subject”"},
      {args->text("ids"), "argument “ids” must be text"},
  };
  for (const auto& [result, message] : text_errors) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
    EXPECT_EQ(result.error().code, "vemo.invalid_arguments");
  }
  // One number in a list fails the whole list; a single text is not accepted as a list either.
  EXPECT_EQ(args->array("mixed").error().message, "argument “mixed” must be a list of texts");
  EXPECT_EQ(args->array("to").error().message, "argument “to” must be a list of texts");
  // Negative numbers are refused as not whole numbers.
  EXPECT_EQ(args->unsigned_integer("neg").error().message, "argument “neg” must be a whole number");

  // The top level must be a JSON object; an array and unparseable text both fail.
  EXPECT_FALSE(ActionArgs::from_json("[1,2]"));
  EXPECT_FALSE(ActionArgs::from_json("{broken"));
  EXPECT_EQ(ActionArgs::from_texts({{"name", "Work"}}).text("name").value(), "Work");
}

TEST(ActionSpec, ChecksArgumentsAgainstTheSchemaBeforeTheHandler) {
  auto archive = archive_spec();
  struct Case {
    const char* name;
    std::string args;
    std::optional<std::string> error;
  };
  // Builds 128 copies of "é", each two bytes in UTF-8, so 256 bytes in all. It passes maxLength
  // 128 because lengths are counted in characters, not bytes.
  std::string e128;
  for (int i = 0; i < 128; ++i) e128 += "é";
  // 1 and 256 ids sit on the schema's bounds and pass, while 0 and 257 fail. An item's error names
  // its index, as in “ids”[1], and a wrong top-level type is reported before any items are looked
  // at.
  const std::vector<Case> cases = {
      {"one id", ids_json(1), std::nullopt},
      {"256 ids", ids_json(256), std::nullopt},
      {"257 ids", ids_json(257), "argument “ids” must have at most 256 items"},
      {"no ids", R"({"ids":[]})", "argument “ids” must have at least 1 item"},
      {"missing", "{}", "missing argument “ids”"},
      {"not an array", R"({"ids":"m1"})", "argument “ids” must be of type array"},
      {"empty id", R"({"ids":["a",""]})", "argument “ids”[1] must be at least 1 character long"},
      {"129-character id", R"({"ids":[")" + std::string(129, 'x') + R"("]})",
       "argument “ids”[0] must be at most 128 characters long"},
      {"128 two-byte characters", R"({"ids":[")" + e128 + R"("]})", std::nullopt},
      {"number among ids", R"({"ids":["a",7]})", "argument “ids”[1] must be of type string"},
  };
  for (const auto& c : cases) {
    auto args = ActionArgs::from_json(c.args);
    ASSERT_TRUE(args) << c.name;
    // invoke() checks the arguments against the schema before calling the handler, so a failed
    // check never reaches the handler.
    auto result = archive.invoke(*args);
    if (!c.error) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message;
      EXPECT_EQ(result->kind, "mail.action");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message, *c.error) << c.name;
      EXPECT_EQ(result.error().code, "vemo.invalid_arguments") << c.name;
    }
  }
}

TEST(ActionSpec, UnavailableOrHandlerlessActionsAreNotInvoked) {
  bool called = false;
  auto refresh = ActionSpec("refresh", "Refresh current folder")
                     .with_contract(ActionContract()
                                        .with_effects({"network", "mail"})
                                        .unavailable_because("account_offline", "No connected mail account is available"))
                     .with_handler([&](const ActionArgs&) -> Result<EncodedAction> {
                       called = true;
                       return EncodedAction{"mail.operation", "\"RefreshCurrentFolder\""};
                     });
  EXPECT_FALSE(refresh.is_available());
  // An unavailable action is refused with its contract's code and message, and the handler never
  // runs.
  auto result = refresh.invoke(ActionArgs());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "account_offline");
  EXPECT_EQ(result.error().message, "No connected mail account is available");
  EXPECT_FALSE(called);

  auto bare = ActionSpec("open", "Open message");
  // An action without a handler cannot be invoked, whatever its arguments.
  EXPECT_EQ(bare.invoke(ActionArgs()).error().code, "vemo.not_invocable");

  // An optional parameter may be absent, but when it is present it must still have the right type:
  // {"Name":5} is refused as not text.
  auto optional = ActionSpec("new-folder", "New folder")
                      .with_param(ActionParam("Name", "Folder name").optional())
                      .with_handler([](const ActionArgs& args) -> Result<EncodedAction> {
                        return EncodedAction{"mail.action", args.has("Name") ? "named" : "unnamed"};
                      });
  EXPECT_EQ(optional.invoke(ActionArgs()).value().payload, "unnamed");
  EXPECT_EQ(optional.invoke(ActionArgs::from_texts({{"Name", "Work"}})).value().payload, "named");
  auto wrong_type = optional.invoke(ActionArgs::from_json(R"({"Name":5})").value());
  EXPECT_EQ(wrong_type.error().message, "argument “Name” must be text");
}

TEST(Resource, TreeLookupAndRendering) {
  auto mailbox = Resource("mail.mailbox", "mail.mailbox", "Mailbox")
                     .with_action(archive_spec())
                     .with_action(ActionSpec("purge-trashed-messages", "Delete trashed messages permanently")
                                      .destructive()
                                      .with_param(ActionParam("ids", "Stable ids")
                                                      .with_schema(kIdsSchema)
                                                      .with_input_summary("message ids…")))
                     .with_child(Resource("mail.accounts", "mail.account.collection", "Accounts")
                                     .with_child(Resource("mail.account:a1", "mail.account", "Work · Active")));
  // find() reaches grandchildren, not only direct children; it returns nullptr when nothing
  // matches.
  EXPECT_EQ(mailbox.find("mail.account:a1")->label(), "Work · Active");
  EXPECT_EQ(mailbox.find("mail.nothing"), nullptr);
  EXPECT_TRUE(mailbox.find_action("purge-trashed-messages")->is_destructive());
  EXPECT_FALSE(mailbox.find_action("archive-messages")->is_destructive());
  EXPECT_EQ(mailbox.find_action("nope"), nullptr);

  auto rendered = render_json(mailbox);
  ASSERT_TRUE(rendered) << rendered.error().message;
  auto json = nlohmann::json::parse(*rendered);
  EXPECT_EQ(json["address"], "mail.mailbox");
  EXPECT_EQ(json["actions"][0]["input_summary"], "message ids…");
  // The schema is rendered as parsed JSON, so maxItems comes out as the number 256 rather than
  // text.
  EXPECT_EQ(json["actions"][0]["params"][0]["schema"]["maxItems"], 256);
  EXPECT_EQ(json["actions"][1]["destructive"], true);
  EXPECT_EQ(json["actions"][1]["params"][0]["input_summary"], "message ids…");
  EXPECT_EQ(json["children"][0]["children"][0]["kind"], "mail.account");

  // A schema that does not parse only shows up when rendering, which then fails with
  // vemo.invalid_schema.
  auto broken = Resource("r", "k", "l").with_action(
      ActionSpec("a", "A").with_param(ActionParam("p", "P").with_schema("{not json")));
  EXPECT_EQ(render_json(broken).error().code, "vemo.invalid_schema");
}

TEST(Invocation, TokensAndAdmissionModes) {
  auto a = InvocationToken::random();
  auto b = InvocationToken::random();
  EXPECT_NE(a, b);
  // A token is 16 bytes, so 32 hex digits. from_hex accepts upper case and gives back lower case;
  // a wrong length or a non-hex digit fails.
  EXPECT_EQ(a.to_hex().size(), 32u);
  EXPECT_EQ(InvocationToken::from_hex(a.to_hex()), a);
  EXPECT_EQ(InvocationToken::from_hex("00112233445566778899AABBCCDDEEFF")->to_hex(), "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(InvocationToken::from_hex("0011"));
  EXPECT_FALSE(InvocationToken::from_hex("zz112233445566778899aabbccddeeff"));

  // Only 0, 1 and 2 name admission modes; other integers, including negative ones, give nothing.
  EXPECT_EQ(admission_from_int(0), AdmissionMode::inspect);
  EXPECT_EQ(admission_from_int(1), AdmissionMode::with_outcome);
  EXPECT_EQ(admission_from_int(2), AdmissionMode::interactive);
  EXPECT_FALSE(admission_from_int(3));
  EXPECT_FALSE(admission_from_int(-1));
}

}  // namespace
}  // namespace vemo::actions
