// Messages that try every way HTML has to fetch something, shown through the reader's locked-down
// document in the real renderer, against a loopback HTTP server that logs every request: blocked,
// nothing reaches it; with remote images allowed, only images do, without a referrer or a cookie.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "htmlview/data_url.hpp"
#include "htmlview/html_engine.hpp"
#include "htmlview/tests/solid_png.hpp"
#include "panes/reader_html.hpp"
#include "test_servers.hpp"

namespace vemo::mail {
namespace {

using namespace std::chrono_literals;
using vemo::nettest::HttpServer;

// A 2 × 2 one-colour PNG served on every picture route.
std::string png_bytes() { return htmlview::testing::solid_png(2, 2, 0.2, 0.4, 0.6); }

// One way an HTML message could fetch something.
struct Vector {
  const char* name;
  const char* html;     // "@" stands for the server's address and the vector's name: http://127.0.0.1:P/v/NAME
  const char* picture;  // the picture the page shows (fetched once remote images are allowed), or null
};

// Only five vectors have a picture. background-attr expects only the td's picture and script only
// the noscript image, so just these paths may be fetched once images are allowed.
const Vector kVectors[] = {
    {"img", R"v(<img src="@.png" width="20" height="20">)v", ".png"},
    {"picture", R"v(<picture><source srcset="@-source.png 1x"><img srcset="@-srcset.png 2x" alt="x"></picture>)v", nullptr},
    {"background-attr", R"v(<table background="@.png"><tr><td background="@-td.png">cell</td></tr></table>)v", "-td.png"},
    {"style-attr", R"v(<div style="background-image:url('@.png');width:20px;height:20px">x</div>)v", ".png"},
    {"style-element", R"v(<style>.b{background:url(@.png) repeat}</style><div class="b" style="height:20px">x</div>)v", ".png"},
    {"import", R"v(<style>@import url("@.css"); @import '@-2.css';</style><p>x</p>)v", nullptr},
    {"font-face", R"v(<style>@font-face{font-family:W;src:url(@.woff2) format("woff2")}p{font-family:W}</style><p>x</p>)v", nullptr},
    {"link", R"v(<link rel="stylesheet" href="@.css"><link rel="prefetch" href="@-prefetch"><link rel="preload" as="image" href="@-preload.png"><link rel="dns-prefetch" href="@-dns"><link rel="icon" href="@-icon.png"><p>x</p>)v", nullptr},
    {"meta-refresh", R"v(<meta http-equiv="refresh" content="0; url=@"><p>x</p>)v", nullptr},
    {"frames", R"v(<iframe src="@-iframe"></iframe><frameset><frame src="@-frame"></frameset><object data="@-object"></object><embed src="@-embed">)v", nullptr},
    {"media", R"v(<video src="@-video" poster="@-poster.png"><track src="@-track"></video><audio src="@-audio"></audio><input type="image" src="@-input.png">)v", nullptr},
    {"svg", R"v(<svg><image href="@-image.png" width="10" height="10"/><use href="@-use.svg#a"/><filter><feImage href="@-fe.png"/></filter></svg>)v", nullptr},
    {"base", R"v(<base href="@/"><img src="relative.png" width="5" height="5"><a href="relative">x</a>)v", nullptr},
    {"form", R"v(<form action="@-form" method="post"><input name="q" value="1"><button>go</button></form>)v", nullptr},
    {"links", R"v(<a href="javascript:fetch('@-js')">js</a> <a href="data:text/html,<img src=@-data.png>">data</a> <a href="@-plain">plain</a>)v", nullptr},
    {"script", R"v(<script>new Image().src="@-script.png"</script><noscript><img src="@-noscript.png"></noscript>)v", "-noscript.png"},
};

std::string with_address(std::string html, const std::string& base) {
  for (std::size_t at = html.find('@'); at != std::string::npos; at = html.find('@', at + base.size())) {
    html.replace(at, 1, base);
  }
  return html;
}

// Shows each vector's message in one engine, as the reader does, waiting until the renderer has had
// every resource it asked for answered and drawn.
void show_all(htmlview::HtmlEngine& engine, const HttpServer& server, bool block_remote) {
  // All vectors share one engine. Before each page the content rules are sent again, then the page
  // is loaded as a data address and given a 600 × 400 viewport.
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string body = with_address(v.html, server.base_url() + "/v/" + v.name);
    engine.send(ui::web::SetContentRules{{reader_content_rules(block_remote)}});
    engine.send(ui::web::LoadUrl{reader_load_address(reader_document(reader_policy(block_remote), body))});
    engine.send(ui::web::SetViewport{ui::Rect::from_xywh(0, 0, 600, 400), 1.0});
    // An ASSERT failure here ends only show_all, so the caller's checks still run.
    ASSERT_TRUE(engine.wait_complete(30s));
  }
}

std::string routes(const std::string& png) {
  // Only vectors with a picture get a route, so every other path is unknown to the server.
  nlohmann::json r = nlohmann::json::object();
  for (const Vector& v : kVectors) {
    if (v.picture == nullptr) continue;
    // Each picture answer sets a cookie, so any later request that sent it back would show in the
    // log.
    r["/v/" + std::string(v.name) + v.picture] = {{"status", 200}, {"body_base64", htmlview::encode_base64(png)}, {"content_type", "image/png"},
                                               {"headers", {{"Set-Cookie", "tracker=1; Path=/"}}}};
  }
  return r.dump();
}

TEST(HtmlLeak, BlockedRemoteContentReachesNoServer) {
  HttpServer server(false);
  server.set_routes(routes(png_bytes()));
  htmlview::HtmlEngine engine;
  ASSERT_TRUE(engine.usable());
  // Blocked: the server log must stay empty, and the engine must count no network requests.
  show_all(engine, server, true);
  EXPECT_THAT(server.requests(), ::testing::IsEmpty());
  EXPECT_EQ(engine.network_requests(), 0u);
}

TEST(HtmlLeak, AllowedRemoteImagesFetchOnlyImagesWithoutReferrerOrCookie) {
  HttpServer server(false);
  server.set_routes(routes(png_bytes()));
  htmlview::HtmlEngine engine;
  show_all(engine, server, false);
  std::vector<std::string> targets;
  for (const std::string& line : server.requests()) {
    const auto request = nlohmann::json::parse(line);
    SCOPED_TRACE(line);
    // Every request must be a GET with neither a referer nor a cookie header.
    EXPECT_EQ(request["method"], "GET");
    EXPECT_FALSE(request["headers"].contains("referer"));
    EXPECT_FALSE(request["headers"].contains("cookie"));
    targets.push_back(request["target"]);
  }
  std::vector<std::string> images;
  for (const Vector& v : kVectors) {
    if (v.picture != nullptr) images.push_back("/v/" + std::string(v.name) + v.picture);
  }
  // Each picture path exactly once, in any order: a repeated or an extra target fails.
  EXPECT_THAT(targets, ::testing::UnorderedElementsAreArray(images));
}

TEST(ReaderHtml, TheDocumentWrapsTheBodyUnchangedUnderTheFixedPolicy) {
  // An empty body still gives a complete document that ends in empty body tags.
  const std::string empty = reader_document(reader_policy(true), "");
  EXPECT_NE(empty.find("<body></body></html>"), std::string::npos);
  // The blocked policy is 200 characters plus its data-only image and media sources.
  EXPECT_EQ(reader_policy(true).size(), 200u + std::string_view("img-src data:; media-src data:;").size());
  const std::string body = R"v(<p onclick="x()">"quoted" & <b>bold</b></p>)v";
  const std::string doc = reader_document(reader_policy(false), body);
  // The body is inserted byte for byte, with its quotes, ampersand and event handler left
  // unescaped.
  EXPECT_NE(doc.find("<body>" + body + "</body>"), std::string::npos);
  // Allowing remote images widens img-src to https and http, but media-src only to https.
  EXPECT_NE(doc.find("img-src data: https: http:; media-src data: https:;"), std::string::npos);
  // The document travels as a base64 data address: 2 bytes need one '=' of padding, 3 bytes none
  // and 1 byte two.
  EXPECT_EQ(reader_load_address("ab"), "data:text/html;charset=utf-8;base64,YWI=");
  EXPECT_EQ(reader_load_address("abc"), "data:text/html;charset=utf-8;base64,YWJj");
  EXPECT_EQ(reader_load_address("a"), "data:text/html;charset=utf-8;base64,YQ==");
}

}  // namespace
}  // namespace vemo::mail
