// Folder discovery from LIST responses: nesting by the delimiter, decoded names, filled-in parents,
// \Noselect, and which mailbox plays each role (special-use before names).
#include "engine/server_folders.hpp"

#include <gtest/gtest.h>

namespace vemo::mail {
namespace {

// Arguments follow ListData's field order: attributes, delimiter, mailbox. With the defaults,
// listed("INBOX") is a slash-delimited mailbox with no attributes.
imap::ListData listed(std::string mailbox, char delimiter = '/', std::vector<std::string> attributes = {}) {
  return imap::ListData{std::move(attributes), delimiter, std::move(mailbox)};
}

// "mailbox|name|depth|role key or -|selectable" per folder, in order.
std::vector<std::string> summary(const std::vector<ServerFolder>& folders) {
  std::vector<std::string> out;
  for (const ServerFolder& f : folders) {
    // Each folder becomes one line, with its role written by key and a missing role as "-".
    // Comparing these lines checks order, nesting and roles at once; for example
    // "Projets|Projets|0|-|no" is the unselectable parent filled in above "Projets/Alpha".
    out.push_back(f.mailbox + "|" + f.name + "|" + std::to_string(f.depth) + "|" +
                  (f.role ? std::string(folder_role_key(*f.role)) : std::string("-")) + "|" +
                  (f.selectable ? "yes" : "no"));
  }
  return out;
}

// Special-use attributes are matched before names. That is why Archives takes the archive role
// while Archive stays a plain folder, and why a \Noselect Trash leaves the trash role to Deleted
// Items.
TEST(ServerFolders, NestsDecodesAndAssignsRoles) {
  struct Case {
    const char* name;
    std::vector<imap::ListData> listed;
    std::vector<std::string> expected;
  };
  // In every expected list the inbox comes first and the other folders follow in name order, each
  // child right after its parent. The mailbox column keeps the listed form, while the name column
  // is decoded.
  const Case cases[] = {
      {"slash hierarchy with a missing parent and non-ASCII names",
       {listed("INBOX"), listed("Sent", '/', {"\\Sent"}), listed("Projets/&AMk-t&AOk- 2003"), listed("&ZeVnLIqe-"),
        listed("Projets/Alpha"), listed("Trash", '/', {"\\HasNoChildren", "\\Trash"})},
       {"INBOX|INBOX|0|inbox|yes", "Projets|Projets|0|-|no", "Projets/Alpha|Alpha|1|-|yes",
        "Projets/&AMk-t&AOk- 2003|Été 2003|1|-|yes", "Sent|Sent|0|sent|yes", "Trash|Trash|0|trash|yes",
        "&ZeVnLIqe-|日本語|0|-|yes"}},
      {"everything under INBOX with a dot: children read as top-level folders, roles by name",
       {listed("INBOX", '.'), listed("INBOX.Sent Items", '.'), listed("INBOX.Spam", '.'), listed("INBOX.Lists", '.', {"\\Noselect"}),
        listed("INBOX.Lists.dev", '.'), listed("INBOX.Caf&AOk-", '.')},
       {"INBOX|INBOX|0|inbox|yes", "INBOX.Caf&AOk-|Café|0|-|yes", "INBOX.Lists|Lists|0|-|no",
        "INBOX.Lists.dev|dev|1|-|yes", "INBOX.Sent Items|Sent Items|0|sent|yes", "INBOX.Spam|Spam|0|junk|yes"}},
      {"special use wins over the default name; the named folder stays a folder of its own",
       {listed("INBOX"), listed("Archive"), listed("Archives", '/', {"\\Archive"}), listed("Archive/2003")},
       {"INBOX|INBOX|0|inbox|yes", "Archive|Archive|0|-|yes", "Archive/2003|2003|1|-|yes",
        "Archives|Archives|0|archive|yes"}},
      {"below a role folder names carry the role folder's name",
       {listed("INBOX"), listed("Junk", '/', {"\\Junk"}), listed("Junk/Old")},
       {"INBOX|INBOX|0|inbox|yes", "Junk|Junk|0|junk|yes", "Junk/Old|Junk / Old|0|-|yes"}},
      {"a \\Noselect folder plays no role",
       {listed("inbox"), listed("Trash", '/', {"\\Noselect", "\\Trash"}), listed("Deleted Items")},
       {"inbox|inbox|0|inbox|yes", "Deleted Items|Deleted Items|0|trash|yes", "Trash|Trash|0|-|no"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole list is compared at once, so one folder out of place fails its case, and
    // SCOPED_TRACE names the case.
    EXPECT_EQ(summary(server_folders(c.listed)), c.expected);
  }
}

}  // namespace
}  // namespace vemo::mail
