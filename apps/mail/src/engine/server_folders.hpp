// The server's folder list as the client shows it: names decoded from modified UTF-7, the
// hierarchy the delimiter gives them, and which mailbox plays each standard role (RFC 6154
// special-use flags first, well-known names after).
#pragma once

#include <vector>

#include "doc/mail_records.hpp"
#include "imap/types.hpp"

namespace vemo::mail {

// Parents first, each level's children in order of their decoded names; a level the server did
// not list itself comes in as not selectable. A folder's depth and name count only the levels shown
// in the sidebar: INBOX and the role folders are shown by their roles, so "INBOX.Lists" is at depth
// 0 and "Archive/2003" is named "Archive / 2003".
std::vector<ServerFolder> server_folders(const std::vector<imap::ListData>& listed);

}  // namespace vemo::mail
