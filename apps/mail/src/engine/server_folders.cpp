// Folder discovery from LIST responses.
#include "engine/server_folders.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include "imap/mailbox_name.hpp"

namespace vemo::mail {
namespace {

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_attribute(const imap::ListData& entry, std::string_view attribute) {
  return std::any_of(entry.attributes.begin(), entry.attributes.end(),
                     [&](const std::string& a) { return equal_ci(a, attribute); });
}

// RFC 6154 special-use attributes, and the names servers without them commonly use, most usual first.
struct RoleRule {
  FolderRole role;
  std::string_view attribute;
  std::array<std::string_view, 3> names;
};
constexpr std::array<RoleRule, 5> kRoleRules = {{
    {FolderRole::Sent, "\\Sent", {"Sent", "Sent Items", "Sent Messages"}},
    {FolderRole::Drafts, "\\Drafts", {"Drafts", "", ""}},
    {FolderRole::Archive, "\\Archive", {"Archive", "Archives", ""}},
    {FolderRole::Trash, "\\Trash", {"Trash", "Deleted Items", "Deleted Messages"}},
    {FolderRole::Junk, "\\Junk", {"Junk", "Spam", "Junk E-mail"}},
}};

struct Node {
  std::string level;                // raw
  std::string decoded;
  const imap::ListData* listed = nullptr;
  std::optional<FolderRole> role;
  std::map<std::pair<std::string, std::string>, Node> children;  // by (folded decoded name, raw)
};

void emit(const Node& node, std::string mailbox, char delimiter, std::size_t depth, const std::string& hidden_path,
          const std::string& parent_path, std::vector<ServerFolder>& out) {
  if (node.listed) mailbox = node.listed->mailbox;
  const bool shown = !node.role;
  std::string path_here = hidden_path.empty() ? node.decoded : hidden_path + " / " + node.decoded;
  const std::string full_path = parent_path.empty() ? node.decoded : parent_path + " / " + node.decoded;
  if (shown) {
    ServerFolder folder;
    folder.mailbox = mailbox;
    folder.name = path_here;
    folder.path = full_path;
    folder.depth = depth;
    folder.selectable = node.listed && !has_attribute(*node.listed, "\\Noselect") &&
                        !has_attribute(*node.listed, "\\NonExistent");
    out.push_back(std::move(folder));
  } else {
    ServerFolder folder;
    folder.mailbox = mailbox;
    folder.name = node.decoded;
    folder.path = full_path;
    folder.role = node.role;
    out.push_back(std::move(folder));
  }
  // Below a shown folder names start afresh; below a hidden one they carry its name along
  // (INBOX's own name is dropped: its children read as top-level folders).
  const std::string carried = shown ? std::string() : (node.role == FolderRole::Inbox ? hidden_path : path_here);
  const std::size_t child_depth = shown ? depth + 1 : depth;
  for (const auto& [key, child] : node.children) {
    emit(child, mailbox + delimiter + child.level, delimiter, child_depth, carried,
         node.role == FolderRole::Inbox ? std::string() : full_path, out);
  }
}

}  // namespace

std::vector<ServerFolder> server_folders(const std::vector<imap::ListData>& listed) {
  // The role of each listed mailbox: INBOX by name; the others by special use, then by name.
  std::vector<std::optional<FolderRole>> roles(listed.size());
  const auto selectable = [&](std::size_t i) {
    return !has_attribute(listed[i], "\\Noselect") && !has_attribute(listed[i], "\\NonExistent");
  };
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (equal_ci(listed[i].mailbox, "INBOX")) roles[i] = FolderRole::Inbox;
  }
  // A name matches at the top, or directly under INBOX (servers that keep every folder there).
  const auto named = [&](std::size_t i, std::string_view name) {
    if (name.empty()) return false;
    if (equal_ci(listed[i].mailbox, name)) return true;
    auto levels = imap::mailbox_levels(listed[i].mailbox, listed[i].delimiter);
    return levels.size() == 2 && equal_ci(levels[0], "INBOX") && equal_ci(levels[1], name);
  };
  for (const RoleRule& rule : kRoleRules) {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < listed.size() && !found; ++i) {
      if (!roles[i] && selectable(i) && has_attribute(listed[i], rule.attribute)) found = i;
    }
    for (std::string_view name : rule.names) {
      for (std::size_t i = 0; i < listed.size() && !found; ++i) {
        if (!roles[i] && selectable(i) && named(i, name)) found = i;
      }
    }
    if (found) roles[*found] = rule.role;
  }

  // The hierarchy: one node per level, the listed mailboxes placed at theirs.
  Node root;
  std::map<std::string, char> delimiters;  // top level -> the delimiter below it
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto levels = imap::mailbox_levels(listed[i].mailbox, listed[i].delimiter);
    if (levels.empty()) continue;
    Node* node = &root;
    for (std::string_view level : levels) {
      std::string decoded = imap::decode_mailbox_name(level);
      // INBOX first, then by name regardless of letter case.
      std::string order;
      if (!(equal_ci(level, "INBOX") && node == &root)) {
        for (char c : decoded) order += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      auto key = std::make_pair(std::move(order), std::string(level));
      Node& child = node->children[key];
      if (child.level.empty()) {
        child.level = level;
        child.decoded = std::move(decoded);
      }
      node = &child;
    }
    node->listed = &listed[i];
    node->role = roles[i];
    delimiters.emplace(std::string(levels.front()), listed[i].delimiter.value_or('/'));
  }
  std::vector<ServerFolder> out;
  for (const auto& [key, top] : root.children) {
    const auto d = delimiters.find(top.level);
    emit(top, top.level, d == delimiters.end() ? '/' : d->second, 0, std::string(), std::string(), out);
  }
  return out;
}

}  // namespace vemo::mail
