// Opening links: scheme checks, and the opener started without a shell.
#include "desktop/link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vemo::ui {
namespace {

namespace fs = std::filesystem;

TEST(Link, AcceptsOnlyWebAndMailAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com/", true},
      {"http://example.com/a?b=c#d", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:ana@example.com", true},
      {"mailto:ana@example.com?subject=Hi%20there", true},
      {"", false},
      {"example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"http:example.com", false},
      {"https:", false},
      {"-https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\nX", false},
      {std::string("https://example.com/\0x", 21), false},
      {"https://example.com/\x7f", false},
  };
  // Streams the address so a failure names its case.
  for (const auto& [address, ok] : cases) EXPECT_EQ(link::is_openable(address), ok) << address;
}

// Each test gets a fresh directory holding a shell-script opener that logs its arguments.
class LinkOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time apart.
    dir_ = fs::temp_directory_path() / ("vemo-link-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = dir_ / "opened.log";
    opener_ = dir_ / "opener";
    // Appends each argument it receives on its own line, exactly as received.
    std::ofstream(opener_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_.string()
                           << "'; done\n";
    // Makes the script executable; otherwise starting it would fail.
    fs::permissions(opener_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits until the log holds `lines` lines (openers run in the background).
  std::vector<std::string> wait_for_lines(std::size_t lines) {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {  // up to 30 s on a loaded machine
      // The whole log is read again each round, because the script keeps appending to it.
      out.clear();
      std::ifstream in(log_);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }

  fs::path dir_, log_, opener_;
};

TEST_F(LinkOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
  const std::string tricky = "https://example.com/a;touch${IFS}" + (dir_ / "pwned").string() + "&b=$(id)|`id`";
  ASSERT_TRUE(link::try_open_with(opener_.string(), tricky));
  ASSERT_TRUE(link::try_open_with(opener_.string(), "mailto:ana@example.com"));
  auto lines = wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  // The two openers run in the background, so their lines can arrive in either order. Sorting puts
  // "https…" before "mailto…".
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], tricky);
  EXPECT_EQ(lines[1], "mailto:ana@example.com");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(LinkOpener, RefusedAddressesStartNothing) {
  // Each refused address fails with the same fixed message.
  for (const char* address : {"file:///etc/passwd", "ftp://x/", "javascript:alert(1)", "-x", "https://a b"}) {
    auto result = link::try_open_with(opener_.string(), address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().message, "only http, https and mailto addresses can be opened");
  }
  // A last accepted address proves the opener works; it must be the only line logged.
  ASSERT_TRUE(link::try_open_with(opener_.string(), "https://example.com/last"));
  auto lines = wait_for_lines(1);
  // Gives any late line from a refused address time to reach the log before it is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lines = wait_for_lines(1);
  EXPECT_EQ(lines, std::vector<std::string>{"https://example.com/last"});
}

TEST_F(LinkOpener, MissingOpenerIsAnError) {
  auto result = link::try_open_with((dir_ / "no-such-opener").string(), "https://example.com/");
  ASSERT_FALSE(result);
  // The message uses a typographic apostrophe, so the search must use the same character.
  EXPECT_NE(result.error().message.find("couldn’t start"), std::string::npos) << result.error().message;
}

}  // namespace
}  // namespace vemo::ui
