// The reader's HTML document, policy, rules and load address.
#include "panes/reader_html.hpp"

#include "htmlview/data_url.hpp"

namespace vemo::mail {

namespace {

// Each directive here either denies loads or limits them to data: and inline styles; the trailing
// "; " lets the image clause that reader_policy appends start a new directive.
constexpr std::string_view kPolicyBase =
    "default-src 'none'; script-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; style-src 'unsafe-inline' data:; font-src data:; ";
constexpr std::string_view kPolicyBlocked = "img-src data:; media-src data:;";
// Images may load over https or http, but media only over https; both still accept data:.
constexpr std::string_view kPolicyImages = "img-src data: https: http:; media-src data: https:;";

constexpr std::string_view kHead =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"";
// Closes the content attribute opened in kHead, so the policy text must hold no double quote;
// neither constant policy does.
constexpr std::string_view kAfterPolicy =
    "\"><meta name=\"referrer\" content=\"no-referrer\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><style>html,body{margin:0;padding:16px;background:#1b1d22;"
    "color:#e6e8ee;font:14px/1.5 system-ui,-apple-system,Segoe UI,Roboto,sans-serif;word-break:break-word;"
    "overflow-wrap:anywhere}img{max-width:100%;height:auto}a{color:#7aa2ff}blockquote{border-left:3px solid "
    "#3a3f4b;margin:0;padding-left:12px;color:#a9afbd}</style></head><body>";
constexpr std::string_view kTail = "</body></html>";

// Blocks every http or https load of any type, enforcing the blocked policy at the engine level
// too.
constexpr std::string_view kRulesBlocked = R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}}])";
// Only scripts, style sheets, fonts and raw loads are blocked, so remote images and media are
// limited by the policy alone.
constexpr std::string_view kRulesImages =
    R"([{"trigger":{"url-filter":"^https?://","resource-type":["script","style-sheet","font","raw"]},"action":{"type":"block"}}])";

}  // namespace

std::string reader_policy(bool block_remote) {
  std::string out(kPolicyBase);
  out += block_remote ? kPolicyBlocked : kPolicyImages;
  return out;
}

std::string reader_document(std::string_view policy, std::string_view body) {
  std::string out;
  out.reserve(kHead.size() + policy.size() + kAfterPolicy.size() + body.size() + kTail.size());
  out += kHead;
  out += policy;
  out += kAfterPolicy;
  out += body;
  out += kTail;
  return out;
}

// The page travels inside the address, Base64 making it about four thirds the document's length.
std::string reader_load_address(std::string_view document) {
  return "data:text/html;charset=utf-8;base64," + htmlview::encode_base64(document);
}

std::string reader_content_rules(bool block_remote) { return std::string(block_remote ? kRulesBlocked : kRulesImages); }

}  // namespace vemo::mail
