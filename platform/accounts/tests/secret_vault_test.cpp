// The secret vault: the file vault chosen explicitly, the Secret Service through a real
// gnome-keyring-daemon on a private D-Bus session, and the refusal when no service is reachable.
#include "accounts/secret_vault.hpp"
#include "qdoc/tests/test_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using vemo::testing::TempDir;
using vemo::accounts::SecretVault;

namespace {

// Asks the shell's command -v; std::system returns 0 only when the command exits with 0, that is,
// when the program is found.
bool on_path(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Exercises a vault that starts empty; shared by the file vault and the Secret Service tests.
void exercise(SecretVault vault) {
  // The vault must start empty: a successful get with no value.
  auto none = vault.get("account-1");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // Non-ASCII text must come back byte for byte.
  ASSERT_TRUE(vault.put("account-1", "hunter2 ünïcode"));
  ASSERT_TRUE(vault.put("someone@example.test", R"({"access_token":"a","refresh_token":"r"})"));
  ASSERT_TRUE(vault.put("account-1", "replaced"));
  EXPECT_EQ(*vault.get("account-1").value(), "replaced");
  EXPECT_EQ(*vault.get("someone@example.test").value(), R"({"access_token":"a","refresh_token":"r"})");
  ASSERT_TRUE(vault.remove("account-1"));
  // Removing a key that was never stored still succeeds.
  ASSERT_TRUE(vault.remove("never-stored"));
  EXPECT_FALSE(vault.get("account-1").value());
  ASSERT_TRUE(vault.try_save());

  // Two threads at once, through copies of the handle.
  SecretVault copy = vault;
  // The handle is taken by value so each thread holds its own copy; the prefixes keep the keys
  // apart, so every get must see that thread's own put. An ASSERT failure returns only from the
  // lambda.
  auto worker = [](SecretVault v, std::string prefix) {
    for (int i = 0; i < 10; ++i) {
      std::string key = prefix + std::to_string(i);
      ASSERT_TRUE(v.put(key, "secret " + key));
      auto got = v.get(key);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->value_or(""), "secret " + key);
    }
  };
  std::thread a(worker, vault, "ui-"), b(worker, copy, "engine-");
  a.join();
  b.join();
  // A value put through the copy in the other thread is read through the original, since copies
  // share one vault.
  EXPECT_EQ(*vault.get("engine-9").value(), "secret engine-9");
}

}  // namespace

TEST(FileVault, KeepsSecretsInAPrivateFile) {
  TempDir dir;
  auto vault = SecretVault::open_in(dir.path / "vault");
  ASSERT_TRUE(vault) << vault.error().message;
  EXPECT_TRUE(vault->is_file_vault());
  exercise(*vault);
  // Masking st_mode with 0777 keeps just the permission bits: 0600 for the file, 0700 for its
  // folder.
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "vault" / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path / "vault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto reopened = SecretVault::open_in(dir.path / "vault");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened->get("someone@example.test").value(), R"({"access_token":"a","refresh_token":"r"})");

  { std::ofstream(dir.path / "vault" / "secrets.json") << "{not json"; }
  // Damage is found when the vault is opened, not at the first get.
  auto damaged = SecretVault::open_in(dir.path / "vault");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, "vault.damaged");
}

TEST(FileVault, IsChosenByTheEnvironmentSetting) {
  TempDir dir;
  // open() reads the variable at each call: an absolute directory picks the file vault and a
  // relative one makes open() fail.
  setenv("VEMO_SECRET_VAULT_DIR", dir.path.c_str(), 1);
  auto vault = SecretVault::open();
  setenv("VEMO_SECRET_VAULT_DIR", "relative", 1);
  auto relative = SecretVault::open();
  // Unset before the asserts, since a failed ASSERT returns early and would leave it set for later
  // tests.
  unsetenv("VEMO_SECRET_VAULT_DIR");
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->is_file_vault());
  ASSERT_TRUE(vault->put("k", "v"));
  EXPECT_TRUE(fs::exists(dir.path / "secrets.json"));
  EXPECT_FALSE(relative);
}

TEST(SecretServiceVault, ReportsThatNoServiceCanBeReached) {
  TempDir dir;
  // A socket path that doesn't exist, so no Secret Service can be reached; open() still succeeds
  // and each operation reports it.
  std::string bus = "unix:path=" + (dir.path / "no-bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  unsetenv("VEMO_SECRET_VAULT_DIR");
  auto vault = SecretVault::open();
  ASSERT_TRUE(vault);
  EXPECT_FALSE(vault->is_file_vault());
  auto get = vault->get("account-1");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().code, "vault.unavailable");
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(get.error().message.rfind("The secret vault isn’t available: no Secret Service", 0), 0u) << get.error().message;
  EXPECT_FALSE(vault->put("account-1", "pw"));
  EXPECT_FALSE(vault->try_save());
  // Nothing was written anywhere as a fallback.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// Runs itself again inside a private D-Bus session with an unlocked gnome-keyring-daemon.
TEST(SecretServiceVault, StoresSecretsInGnomeKeyring) {
  // Set only in the re-run child below, inside the private session with the unlocked keyring.
  if (std::getenv("VEMO_TEST_INSIDE_KEYRING")) {
    auto vault = SecretVault::open();
    ASSERT_TRUE(vault);
    EXPECT_FALSE(vault->is_file_vault());
    exercise(*vault);
    return;
  }
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed (packages dbus, gnome-keyring)";
  TempDir home;
  char self[4096];
  // readlink doesn't add a terminating NUL, so one byte is kept free and the end is marked by
  // hand.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child gets a private HOME, data and runtime folder so the keyring keeps its files in the
  // temporary folder; the bus address is cleared so dbus-run-session supplies its own, and the
  // vault variable so open() picks the Secret Service.
  if (pid == 0) {
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", (home.path / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.path.c_str(), 1);
    setenv("VEMO_TEST_INSIDE_KEYRING", "1", 1);
    unsetenv("VEMO_SECRET_VAULT_DIR");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // sh -c takes self as $0; the password goes to the daemon's --unlock, exit 77 marks a daemon
    // that won't start, and exec re-runs this one test.
    const char* script =
        "echo -n test-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 77; "
        "exec \"$0\" --gtest_filter=SecretServiceVault.StoresSecretsInGnomeKeyring";
    execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script, self, static_cast<char*>(nullptr));
    // Reached only when execlp fails; 127 is then read as a skip.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127)
    GTEST_SKIP() << "gnome-keyring-daemon could not be started in a private D-Bus session";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the Secret Service test failed inside the keyring session (see its output above)";
}
