// The well-known session-bus name of the running client: what it owns, what other programs call
// and what a later start of the program looks for.
#pragma once

namespace vemo::mail {

inline constexpr const char* kMailBusName = "io.vemo.mail";

}  // namespace vemo::mail
