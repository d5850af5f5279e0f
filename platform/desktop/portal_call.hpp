// The pieces of a file-chooser portal conversation that do not need a bus: the method call a
// PickRequest becomes, the request object path the answer arrives on, and the answer's URIs.
// Internal to the file portal; public so tests can check the request that is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/file_portal.hpp"

namespace vemo::ui::portal {

inline constexpr std::string_view kBusName = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kInterface = "org.freedesktop.portal.FileChooser";

struct PortalCall {
  std::string method;      // "OpenFile" or "SaveFile"
  std::string parameters;  // the (ssa{sv}) argument tuple in GVariant text form
};

PortalCall describe_call(const PickRequest& request, std::string_view handle_token);

// Where the portal will emit the Response signal for a request made by `unique_name`
// (":1.42" → "1_42") with `handle_token`.
std::string request_path(std::string_view unique_name, std::string_view handle_token);

// A local path from a "file://" URI of the answer; other schemes are an error.
Result<std::filesystem::path> path_from_uri(std::string_view uri);

// The answer for a Response signal: code 0 with URIs, 1 cancelled, anything else an error.
SavePick answer_from_response(std::uint32_t code, const std::vector<std::string>& uris);

}  // namespace vemo::ui::portal
