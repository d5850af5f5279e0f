// Every way a message can name a remote address, in every place HTML and CSS can ask for one,
// against loopback servers that log each request: while remote content is blocked nothing reaches
// them; with images allowed only images do, with no referrer and no cookie.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "htmlview/data_url.hpp"
#include "htmlview/html_engine.hpp"
#include "test_servers.hpp"

namespace vemo::htmlview {
namespace {

using namespace std::chrono_literals;
namespace web = ui::web;

// Blocks every http or https address whatever its resource type, so no vector in the document may
// reach either server.
constexpr const char* kBlockRemote = R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}}])";
// Blocks http and https only for scripts, style sheets, fonts and raw loads; other resource types,
// images among them, are left to load.
constexpr const char* kImagesAllowed =
    R"([{"trigger":{"url-filter":"^https?://","resource-type":["script","style-sheet","font","raw"]},"action":{"type":"block"}}])";

// How an address is spelled in the document; {P} is the path, {H} the plain server, {S} the TLS one.
const std::vector<std::string> kSpellings = {
    "http://{H}{P}",       "HTTP://{H}{P}",           "hTtP://{H}{P}",  "&#72;TTP://{H}{P}",
    "&#x68;ttp&colon;//{H}{P}", "ht&#9;tp://{H}{P}",  " &#10; http://{H}{P}", "https://{S}{P}",
    "HTTPS://{S}{P}",      "//{S}{P}",
};

// One place a document can name an address; each is instantiated once per spelling.
struct Context {
  const char* html;  // {U} is the address, {N} a unique number
  bool image;        // an image a browser would fetch
};

// Seventeen contexts by ten spellings give 170 vectors; vectors() treats contexts 0 and 1 as the
// ones that must be fetched, so the <img src> and inline background must stay first.
const std::vector<Context> kContexts = {
    {R"h(<img src="{U}" width="10" height="10">)h", true},
    {R"h(<div style="background:#6a3df0 url('{U}');width:10px;height:10px"></div>)h", true},
    {R"h(<style>.c{N}{background-image:url("{U}")}</style><div class="c{N}" style="width:9px;height:9px"></div>)h", true},
    {R"h(<table background="{U}"><tr><td>x</td></tr></table>)h", true},
    {R"h(<ul style="list-style-image:url('{U}')"><li>x</li></ul>)h", true},
    {R"h(<img srcset="{U} 1x" width="10" height="10">)h", true},
    {R"h(<input type="image" src="{U}">)h", true},
    {R"h(<video poster="{U}"></video>)h", true},
    {R"h(<svg><image href="{U}" width="10" height="10"/><image xlink:href="{U}"/></svg>)h", true},
    {R"h(<style>@import url("{U}");</style>)h", false},
    {R"h(<style>@import "{U}";</style>)h", false},
    {R"h(<link rel="stylesheet" href="{U}">)h", false},
    {R"(<style>@font-face{font-family:f{N};src:url("{U}")}</style><p style="font-family:f{N}">x</p>)", false},
    {R"(<iframe src="{U}"></iframe><object data="{U}"></object><embed src="{U}">)", false},
    {R"(<audio src="{U}"></audio><video><source src="{U}"></video><script src="{U}"></script>)", false},
    {R"(<meta http-equiv="refresh" content="0;url={U}"><a ping="{U}" href="#x">x</a>)", false},
    {R"h(<div style="cursor:url('{U}'),auto;border-image:url('{U}') 30 round;content:url('{U}')">x</div>)h", false},
};

// Resumes the search after the inserted text, so a replacement containing `from` is not rescanned;
// replace_all("{U} {U}", "{U}", "/a") gives "/a /a".
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct Vectors {
  std::string html;
  std::set<std::string> image_paths;  // what may be fetched with images allowed
  std::set<std::string> img_paths;    // what must be: <img src> and CSS backgrounds, every spelling
};

// Numbers vectors from 1, context by context, so with ten spellings context c owns /v/(10c+1) to
// /v/(10c+10), and /v/1 to /v/20 are the ones that must be fetched. A context using {U} several
// times shares one path, and {N} equals the path number, keeping class and font names apart.
Vectors vectors(int plain_port, int tls_port) {
  Vectors v;
  v.html = "<html><body>";
  int n = 0;
  for (std::size_t c = 0; c < kContexts.size(); ++c) {
    for (const std::string& spelling : kSpellings) {
      const std::string path = "/v/" + std::to_string(++n);
      // Each spelling names exactly one of {H} and {S}, so only one of the two substitutions has
      // any effect.
      std::string url = replace_all(spelling, "{H}", "127.0.0.1:" + std::to_string(plain_port));
      url = replace_all(replace_all(url, "{S}", "127.0.0.1:" + std::to_string(tls_port)), "{P}", path);
      v.html += replace_all(replace_all(kContexts[c].html, "{U}", url), "{N}", std::to_string(n));
      if (kContexts[c].image) v.image_paths.insert(path);
      if (c <= 1) v.img_paths.insert(path);
    }
  }
  v.html += "</body></html>";
  return v;
}

// The rules are set before the load so the first fetches already meet them; the markup travels
// base64-encoded in a data: URL, so it needs no percent-escaping.
void load(HtmlEngine& engine, const std::string& html, const char* rules) {
  engine.send(web::SetContentRules{{rules}});
  engine.send(web::LoadUrl{"data:text/html;charset=utf-8;base64," + encode_base64(html)});
  engine.send(web::SetViewport{ui::Rect::from_xywh(0, 0, 600, 400), 1.0});
}

// Gathers both servers' request lines, plain first; a line that is not valid JSON makes parse
// throw and fails the test.
std::vector<nlohmann::json> logged(const nettest::HttpServer& a, const nettest::HttpServer& b) {
  std::vector<nlohmann::json> out;
  for (const auto* server : {&a, &b}) {
    for (const std::string& line : server->requests()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(RequestVectors, NothingIsRequestedWhileRemoteContentIsBlocked) {
  nettest::HttpServer plain(false), tls(true);
  const Vectors v = vectors(std::stoi(plain.base_url().substr(plain.base_url().rfind(':') + 1)),
                            std::stoi(tls.base_url().substr(tls.base_url().rfind(':') + 1)));
  // Room for 1000 images exceeds the 170 vectors, and the TLS server's CA file is passed so its
  // certificate can be verified.
  HtmlEngine engine({.max_images = 1000, .extra_ca_file = tls.ca_file().string()});
  load(engine, v.html, kBlockRemote);
  ASSERT_TRUE(engine.wait_complete(60s));
  // Checks both the engine's own request count and the servers' logs, reporting each logged
  // request on its own.
  EXPECT_EQ(engine.network_requests(), 0u);
  for (const nlohmann::json& r : logged(plain, tls)) ADD_FAILURE() << "requested while blocked: " << r.dump();
}

TEST(RequestVectors, WithImagesAllowedOnlyImagesAreFetchedWithoutReferrerOrCookie) {
  nettest::HttpServer plain(false), tls(true);
  const Vectors v = vectors(std::stoi(plain.base_url().substr(plain.base_url().rfind(':') + 1)),
                            std::stoi(tls.base_url().substr(tls.base_url().rfind(':') + 1)));
  HtmlEngine engine({.max_images = 1000, .extra_ca_file = tls.ca_file().string()});
  load(engine, v.html, kImagesAllowed);
  ASSERT_TRUE(engine.wait_complete(60s));
  std::set<std::string> fetched;
  for (const nlohmann::json& r : logged(plain, tls)) {
    // at() throws when a field is missing, so a log line without target, method or headers fails
    // the test.
    const std::string target = r.at("target");
    fetched.insert(target);
    // image_paths only permits; an image vector that is never fetched is no failure here.
    EXPECT_TRUE(v.image_paths.count(target)) << "not an image: " << r.dump();
    EXPECT_EQ(r.at("method"), "GET");
    // Header names are looked up in lower case.
    EXPECT_FALSE(r.at("headers").contains("referer")) << r.dump();
    EXPECT_FALSE(r.at("headers").contains("cookie")) << r.dump();
  }
  // Only the <img> and inline-background vectors, in every spelling, must each have been
  // requested.
  for (const std::string& path : v.img_paths) EXPECT_TRUE(fetched.count(path)) << "not fetched: " << path;
}

}  // namespace
}  // namespace vemo::htmlview
