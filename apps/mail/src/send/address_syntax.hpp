// The e-mail address syntax check (the address form of RFC 5322 section 3.4.1, without comments, folding
// white space or obsolete forms): what the setup form accepts and what may enter an SMTP envelope.
// Nothing with a control character, white space or a CR/LF passes.
#pragma once

#include <string_view>

#include "base/result.hpp"

namespace vemo::mail {

// The error message is the reason, e.g. "missing @".
Result<void> check_address(std::string_view address);
inline bool is_valid_address(std::string_view address) { return check_address(address).has_value(); }

}  // namespace vemo::mail
