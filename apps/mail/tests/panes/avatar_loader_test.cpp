// Avatar pictures against loopback picture services: https only, redirects never to plain http, no
// cookie or referrer sent; and the preferences setting that turns remote avatars off.
#include "panes/avatar_loader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using nettest::HttpServer;

TEST(AvatarLoader, FetchesOnlyOverHttpsAndSendsNothingAboutThePage) {
  HttpServer secure;
  // The second server speaks plain HTTP.
  HttpServer plain(false);
  plain.set_routes(R"({"/avatar/p": {"body": "plain-picture", "content_type": "image/png"}})");
  const std::string plain_url = "http://127.0.0.1:" + plain.base_url().substr(plain.base_url().rfind(':') + 1);
  // ok serves a picture, moved redirects to ok over https, down redirects to the plain server, and
  // cookie sets a cookie with its picture.
  nlohmann::json routes = {
      {"/avatar/ok", {{"body", "picture"}, {"content_type", "image/png"}}},
      {"/avatar/moved", {{"status", 302}, {"headers", {{"Location", secure.base_url() + "/avatar/ok"}}}}},
      {"/avatar/down", {{"status", 302}, {"headers", {{"Location", plain_url + "/avatar/p"}}}}},
      {"/avatar/cookie", {{"body", "picture"}, {"headers", {{"Set-Cookie", "track=1; Path=/"}}}}},
  };
  secure.set_routes(routes.dump());
  // The loader trusts the secure server's test CA file.
  auto load = avatar_loader(*net::ClientConfig::create({secure.ca_file().string()}));

  // Each URL comes with the picture expected, or none when the load must fail. The cookie URL is
  // asked twice, so the second request would carry the cookie if the loader kept it, which the
  // header check below rules out.
  const struct {
    std::string url;
    std::optional<std::string> picture;
  } cases[] = {
      {secure.base_url() + "/avatar/ok", "picture"},
      {secure.base_url() + "/avatar/moved", "picture"},
      {secure.base_url() + "/avatar/down", std::nullopt},  // a redirect to plain http is not followed
      {secure.base_url() + "/avatar/missing", std::nullopt},
      {plain_url + "/avatar/p", std::nullopt},  // plain http is never asked
      {secure.base_url() + "/avatar/cookie", "picture"},
      {secure.base_url() + "/avatar/cookie", "picture"},
  };
  for (const auto& c : cases) {
    auto bytes = load(c.url);
    if (!c.picture) {
      EXPECT_FALSE(bytes) << c.url;
      continue;
    }
    ASSERT_TRUE(bytes) << c.url;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.picture) << c.url;
  }
  // The plain server logged nothing, so neither the direct http URL nor the redirect reached it.
  EXPECT_TRUE(plain.requests().empty());
  auto requests = secure.requests();
  ASSERT_FALSE(requests.empty());
  // Each logged request is one JSON line, and its header names are checked in lower case.
  for (const auto& line : requests) {
    auto request = nlohmann::json::parse(line);
    EXPECT_FALSE(request["headers"].contains("cookie")) << line;
    EXPECT_FALSE(request["headers"].contains("referer")) << line;
  }
}

TEST(AvatarSetting, OnlyAnExplicitFalseTurnsRemoteAvatarsOff) {
  nettest::TempDir dir;
  // The settings file lives in a temporary directory.
  const auto file = dir / "mail-local.json";
  const struct {
    std::optional<std::string> text;  // none: no file
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {R"({"compose_format":"html"})", true},
      {R"({"compose_format":"text","remote_avatars":false})", false},
      {R"({"remote_avatars":false})", false},
      {R"({"remote_avatars":true})", true},
      {R"({"remote_avatars":"no"})", true},
      {"{not json", true},
  };
  for (const auto& c : cases) {
    // The file is removed before each case, so the no-file case finds none.
    std::filesystem::remove(file);
    if (c.text) nettest::write_file(file, *c.text);
    // Anything but a boolean false for remote_avatars leaves avatars allowed, including a wrong
    // type or broken JSON.
    EXPECT_EQ(remote_avatars_allowed(file), c.allowed) << c.text.value_or("(no file)");
  }
  // No settings path at all also allows them.
  EXPECT_TRUE(remote_avatars_allowed(std::nullopt));
}

}  // namespace
}  // namespace vemo::mail
