// The reader's HTML document: the locked-down page built around a message's HTML body, its
// Content-Security-Policy, the content-blocking rules handed to the web engine and the data:
// address it is loaded from. Nothing from the message reaches the policy or the rules.
#pragma once

#include <string>
#include <string_view>

namespace vemo::mail {

// The Content-Security-Policy for remote content blocked or remote images allowed.
std::string reader_policy(bool block_remote);
// The whole page: the template with the policy and the body inserted unchanged.
std::string reader_document(std::string_view policy, std::string_view body);
// "data:text/html;charset=utf-8;base64," and the page in standard Base64 with padding.
std::string reader_load_address(std::string_view document);
// The content-blocking rule list (one JSON text) for the flag.
std::string reader_content_rules(bool block_remote);

inline constexpr std::string_view kBannerBlocked = "Remote content blocked · Load images";
inline constexpr std::string_view kBannerAllowed = "Remote images loaded";
inline constexpr std::string_view kBannerSafeText = "Safe text version · Rich HTML unavailable";

}  // namespace vemo::mail
