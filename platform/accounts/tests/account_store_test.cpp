// The account store file and the configuration root.
#include "accounts/account_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "accounts/config_root.hpp"
#include "qdoc/tests/test_files.hpp"

namespace fs = std::filesystem;
using vemo::testing::TempDir;
using namespace vemo::accounts;

namespace {

// The account type given to every entry that the entry() helper builds.
const AccountTypeId kEmail = AccountTypeId::from("email");

// Builds an email-type entry; config defaults to an empty JSON object, which save_in accepts.
AccountEntry entry(const std::string& id, const std::string& label, const std::string& config = "{}") {
  return AccountEntry{AccountId(id), kEmail, label, config};
}

}  // namespace

// XDG_CONFIG_HOME counts only when it is non-empty and absolute; an empty or relative value falls
// back to $HOME/.config/vemo, and with neither variable set there is no root.
TEST(ConfigRoot, FollowsXdgConfigHome) {
  const struct {
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/x/config", "/home/u", fs::path("/x/config/vemo")},
      {nullptr, "/home/u", fs::path("/home/u/.config/vemo")},
      {"", "/home/u", fs::path("/home/u/.config/vemo")},
      {"relative/dir", "/home/u", fs::path("/home/u/.config/vemo")},
      {nullptr, nullptr, std::nullopt},
  };
  for (auto& c : cases) {
    vemo::testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    // The streamed text names the failing case, printing "(unset)" for a null XDG value.
    EXPECT_EQ(config_root(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  // The state root follows the same fallback: with XDG_STATE_HOME unset and HOME=/home/u it is
  // /home/u/.local/state/vemo.
  vemo::testing::ScopedEnv env;
  env.set("XDG_STATE_HOME", nullptr);
  env.set("HOME", "/home/u");
  EXPECT_EQ(state_root(), fs::path("/home/u/.local/state/vemo"));
}

TEST(AccountStore, SavesAndLoadsInStableOrderWithActiveIds) {
  TempDir dir;
  AccountStore store;
  store.upsert(entry("b@example.test", "Bee", R"({"imap_host":"imap.example.test","port":993})"));
  store.upsert(entry("a@example.test", "Ay"));
  store.upsert(AccountEntry{AccountId("cal-1"), AccountTypeId::from("calendar"), "Calendar", "{}"});
  // Same id as the first upsert, so its label and config are replaced and it stays in first place.
  store.upsert(entry("b@example.test", "Bee renamed", R"({"port":465})"));  // replaced in place
  store.set_active(kEmail, AccountId("a@example.test"));
  // save_in creates the missing "nested" folder.
  ASSERT_TRUE(store.save_in(dir.path / "nested"));

  auto loaded = AccountStore::load_in(dir.path / "nested");
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto list = loaded->list(kEmail);
  ASSERT_EQ(list.size(), 2u);
  // "b" is listed before "a" although "a" sorts first: entries keep the order of their first
  // upsert.
  EXPECT_EQ(list[0].id.to_string(), "b@example.test");
  EXPECT_EQ(list[0].label, "Bee renamed");
  EXPECT_EQ(list[0].config_json, R"({"port":465})");
  // text() and to_string() both return the id as given.
  EXPECT_EQ(list[1].id.text(), "a@example.test");
  EXPECT_EQ(loaded->list(AccountTypeId::from("calendar")).size(), 1u);
  EXPECT_EQ(loaded->active_id(kEmail), AccountId("a@example.test"));
  // set_active was called only for email, so calendar has no active account.
  EXPECT_FALSE(loaded->active_id(AccountTypeId::from("calendar")));

  // Removing the active account clears the active id; removing an unknown id changes nothing.
  loaded->remove(AccountId("a@example.test"));
  loaded->remove(AccountId("unknown"));
  EXPECT_FALSE(loaded->active_id(kEmail));
  EXPECT_EQ(loaded->list(kEmail).size(), 1u);

  // A folder without accounts.json loads as an empty store, not as an error.
  auto missing = AccountStore::load_in(dir.path / "nowhere");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->list(kEmail).empty());
}

TEST(AccountStore, DamagedFilesAreRefusedAndKept) {
  TempDir dir;
  // In order: not JSON, an array root, accounts as an object, an entry with no id, a config that
  // is a string, a duplicate id, and an active value that is a number.
  const std::string cases[] = {
      "not json",
      "[1,2]",
      R"({"accounts": {"id": "x"}})",
      R"({"accounts": [{"type": "email"}]})",
      R"({"accounts": [{"id": "x", "type": "email", "config": "text"}]})",
      R"({"accounts": [{"id": "x", "type": "email"}, {"id": "x", "type": "email"}]})",
      R"({"active": {"email": 5}})",
  };
  for (auto& text : cases) {
    { std::ofstream(dir.path / "accounts.json") << text; }
    auto store = AccountStore::load_in(dir.path);
    ASSERT_FALSE(store) << text;
    EXPECT_EQ(store.error().code, "accounts.damaged");
    EXPECT_NE(store.error().message.find("accounts.json is damaged"), std::string::npos) << store.error().message;
    // A refused load leaves the file byte for byte as it was.
    EXPECT_EQ(vemo::testing::read_file(dir.path / "accounts.json"), text);
  }
  { std::ofstream(dir.path / "accounts.json") << R"({"accounts": [{"id": "x", "type": "email", "extra": 1}], "x": 2})"; }
  // Unknown keys, in an entry and at the top level, don't make the file damaged.
  EXPECT_TRUE(AccountStore::load_in(dir.path));  // unknown keys are ignored
}

// A store this program can't read still holds the user's accounts: saving another store over it
// would lose them.
TEST(AccountStore, SavingNeverReplacesADamagedFile) {
  TempDir dir;
  AccountStore fresh;
  fresh.upsert(entry("new", "New"));
  // save_in reads the existing file first and refuses to overwrite one it can't parse; the error
  // names the file's full path.
  for (const std::string text : {"not json", "{\"accounts\": 5}", "{\"accounts\": [{\"id\": 1}]}"}) {
    { std::ofstream(dir.path / "accounts.json") << text; }
    auto saved = fresh.save_in(dir.path);
    ASSERT_FALSE(saved) << text;
    EXPECT_EQ(saved.error().code, "accounts.damaged");
    EXPECT_NE(saved.error().message.find((dir.path / "accounts.json").string()), std::string::npos);
    EXPECT_EQ(vemo::testing::read_file(dir.path / "accounts.json"), text);
  }
  fs::remove(dir.path / "accounts.json");
  ASSERT_TRUE(fresh.save_in(dir.path));
  // Masking with perms::all drops everything but the permission bits before comparing with 0600.
  EXPECT_EQ(fs::status(dir.path / "accounts.json").permissions() & fs::perms::all, fs::perms(0600));
}

TEST(AccountStore, LinksAreRefusedWhereTheStoreOrItsFolderShouldBe) {
  TempDir dir, elsewhere;
  AccountStore store;
  store.upsert(entry("a", "A"));
  ASSERT_TRUE(store.save_in(elsewhere.path));
  const std::string kept = vemo::testing::read_file(elsewhere.path / "accounts.json");

  // A symbolic link at the file's place is refused for loading and for saving, even though its
  // target is a valid store.
  fs::create_symlink(elsewhere.path / "accounts.json", dir.path / "accounts.json");
  auto loaded = AccountStore::load_in(dir.path);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("accounts.json: it is a symbolic link"), std::string::npos)
      << loaded.error().message;
  EXPECT_FALSE(store.save_in(dir.path));

  // A link standing in for the folder itself is refused as well, and the target file keeps its
  // contents.
  fs::create_symlink(elsewhere.path, dir.path / "vemo");
  auto through_folder = store.save_in(dir.path / "vemo");
  ASSERT_FALSE(through_folder);
  EXPECT_NE(through_folder.error().message.find("vemo: it is a symbolic link"), std::string::npos)
      << through_folder.error().message;
  EXPECT_EQ(vemo::testing::read_file(elsewhere.path / "accounts.json"), kept);
}

TEST(AccountStore, SaveFailuresComeBackAsText) {
  TempDir dir;
  AccountStore store;
  // The config text is checked when saving, not when upserting; the error names the account id.
  store.upsert(entry("a", "A", "not json"));
  auto bad_config = store.save_in(dir.path);
  ASSERT_FALSE(bad_config);
  EXPECT_EQ(bad_config.error().message, "The configuration of the account a is not a JSON object.");

  AccountStore ok;
  ok.upsert(entry("a", "A"));
  { std::ofstream(dir.path / "file") << "x"; }
  // A regular file where the folder should be makes save_in fail with a non-empty message.
  auto not_a_dir = ok.save_in(dir.path / "file");
  ASSERT_FALSE(not_a_dir);
  EXPECT_FALSE(not_a_dir.error().message.empty());

  vemo::testing::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", dir.path.c_str());
  // save() and load() go through config_root(), here XDG_CONFIG_HOME/vemo.
  ASSERT_TRUE(ok.save());
  EXPECT_TRUE(fs::exists(dir.path / "vemo" / "accounts.json"));
  auto loaded = AccountStore::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->list(kEmail).size(), 1u);
}
