// Opening an address in the user's browser or mail program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vemo::ui::link {

// Starts `xdg-open ADDRESS` directly (no shell) and does not wait for it. Only http, https and
// mailto addresses without white space or control characters are opened; anything else is refused
// before any process is started.
Result<void> try_os_open(std::string_view address);

// The same with another opener program (searched in PATH); used by tests.
Result<void> try_open_with(const std::string& program, std::string_view address);

// Whether try_os_open would accept the address.
bool is_openable(std::string_view address);

}  // namespace vemo::ui::link
