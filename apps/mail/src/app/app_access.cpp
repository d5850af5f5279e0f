// The accessibility tree of the mail window: the open modal overlay's own tree, the welcome
// screen's, or the main view with its folders, message list, reader actions and context menu. The
// nodes carry the control identifiers that perform_semantic_action understands and the rectangles
// of the panes' hit targets as last built.
#include <cmath>
#include <string>
#include <vector>

#include "app/mail_app.hpp"
#include "core/mail_state.hpp"
#include "desktop/format.hpp"
#include "panes/mail_pane.hpp"

namespace vemo::mail {

namespace {

using ui::AccessNode;
using ui::Role;

// Shown as the reader's description while bulk mode is on, because reader_group then shows no
// message even if one is selected.
constexpr std::string_view kBulkReaderText =
    "Choose a batch action in the message list. Individual message actions are paused while selecting.";

// The folder rows in the sidebar's order (Junk before Trash).
constexpr FolderRole kSidebarOrder[] = {FolderRole::Inbox,   FolderRole::Starred, FolderRole::Sent, FolderRole::Drafts,
                                        FolderRole::Archive, FolderRole::Junk,    FolderRole::Trash};

// True for an empty string as well as for one made only of space, tab, line feed, carriage return,
// form feed or vertical tab; list_group uses it so that a whitespace-only search query counts as
// no search.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// dynamic_cast yields null both for a null widget and for one that is not a MailPane; every
// builder below then falls back to empty rectangles instead of failing.
const MailPane* pane(const ui::Widget* widget) { return dynamic_cast<const MailPane*>(widget); }

// The rectangle of the first target of the pane matching `match`, or an empty one.
template <class Match>
ui::Rect target_rect(const MailPane* p, const std::vector<HitTarget>& targets, Match match) {
  // Only the first matching target counts, so a later duplicate of the same kind or payload never
  // supplies the rectangle.
  if (p == nullptr) return {};
  for (const HitTarget& t : targets) {
    if (match(t)) return t.rect;
  }
  return {};
}

// Matches on kind alone, for controls that a pane builds once, such as Compose, Add account or the
// reader's Reply button.
ui::Rect kind_rect(const MailPane* p, TargetKind kind) {
  if (p == nullptr) return {};
  return target_rect(p, p->hit_targets(), [kind](const HitTarget& t) { return t.kind == kind; });
}

// In the compact arrangement the drawer outranks the reading pane: with both sidebar_open and
// detail_open set this reports "folder drawer", which matches the panes that accessibility()
// includes.
std::string arrangement(const MailState& st) {
  if (!st.compact) return "folders, message list, and reading pane";
  if (st.sidebar_open) return "folder drawer";
  if (st.detail_open) return "reading pane";
  return "message list";
}

// The account's server folders from position `at` of `shown` on, as long as they are at least
// `depth` deep: tree items nested as on the server. A folder that cannot be opened has no control.
std::vector<AccessNode> server_folder_nodes(const MailState& st, const MailPane* sidebar, std::size_t account,
                                            const std::vector<std::size_t>& shown, std::size_t& at, std::size_t depth) {
  std::vector<AccessNode> nodes;
  const std::vector<ServerFolder>& folders = st.accounts[account].folders;
  const std::optional<std::size_t> active = st.active_index();
  // `shown` is read in order, with each child right after its parent, and `at` is shared by
  // reference, so each folder is consumed exactly once. Example with depths [0, 1, 1, 0]: the
  // depth-0 call takes the first folder, recurses at depth 1 for the next two, stops at the fourth
  // because 0 < 1, then continues with it at depth 0.
  while (at < shown.size() && folders[shown[at]].depth >= depth) {
    const std::size_t index = shown[at++];
    const ServerFolder& folder = folders[index];
    // The same id text builds the control identifier and is compared with current_custom to mark
    // the selection.
    const std::string id = server_folder_id(folder.mailbox);
    // The sidebar row records the folder's index in the account's full folder list, not its
    // position in `shown`, so it is compared with `index`.
    const ui::Rect row = sidebar ? target_rect(sidebar, sidebar->hit_targets(), [account, index](const HitTarget& t) {
      const auto* f = std::get_if<FolderPayload>(&t.payload);
      return t.kind == TargetKind::FolderRow && f && f->account == account && f->role == FolderRole::Custom &&
             f->server == index;
    })
                                 : ui::Rect{};
    // A folder that cannot be selected gets an empty control identifier and is flagged
    // unavailable, so assistive technology lists it but cannot open it.
    AccessNode node(Role::TreeItem, folder.name, row,
                    folder.selectable ? "mail.folder:" + std::to_string(account) + ":" + id : std::string());
    node.unavailable = !folder.selectable;
    // A server folder counts as selected only in the active account while a custom folder with
    // this exact id is open.
    node.selected = active == account && st.current_folder == FolderRole::Custom && st.current_custom == id;
    node.children = server_folder_nodes(st, sidebar, account, shown, at, folder.depth + 1);
    // Only folders that have children are reported expanded, so leaves carry no expanded state.
    if (!node.children.empty()) node.expanded = true;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Children in order: Compose, one tree item per account with its folders, then Add account.
AccessNode sidebar_group(const MailState& st, const MailPane* sidebar) {
  AccessNode group(Role::Group, "Mail folders", sidebar ? sidebar->bounds() : ui::Rect{});
  group.children.emplace_back(Role::Button, "Compose", kind_rect(sidebar, TargetKind::Compose));
  const std::optional<std::size_t> active = st.active_index();
  for (std::size_t i = 0; i < st.accounts.size(); ++i) {
    const AccountEntry& account = st.accounts[i];
    const ui::Rect row = sidebar ? target_rect(sidebar, sidebar->hit_targets(), [i](const HitTarget& t) {
      return t.kind == TargetKind::AccountRow && t.account() == i;
    })
                                 : ui::Rect{};
    // An empty display name falls back to the account's address, so the tree item always has a
    // visible name whenever the address is set.
    const std::string& name = account.config.display_name.empty() ? account.config.email : account.config.display_name;
    AccessNode node(Role::TreeItem, name, row, "mail.account:" + std::to_string(i));
    node.description = account.config.email;
    node.expanded = !account.collapsed;
    node.selected = active == i;
    // A collapsed account contributes only its own row; its role folders and server folders are
    // left out entirely.
    if (!account.collapsed) {
      for (FolderRole role : kSidebarOrder) {
        const ui::Rect folder_row =
            sidebar ? target_rect(sidebar, sidebar->hit_targets(), [i, role](const HitTarget& t) {
              const auto* folder = std::get_if<FolderPayload>(&t.payload);
              return t.kind == TargetKind::FolderRow && folder && folder->account == i && folder->role == role;
            })
                    : ui::Rect{};
        // Role folders use the role key in the control identifier, "mail.folder:<account>:<role
        // key>", while server folders use their mailbox-derived id.
        node.children.push_back(AccessNode(Role::TreeItem, std::string(folder_role_title(role)), folder_row,
                                           "mail.folder:" + std::to_string(i) + ":" +
                                               std::string(folder_role_key(role)))
                                    .with_selected(active == i && st.current_folder == role));
      }
      // Only server folders without a role are nested below; folders that map to a role are
      // already shown as the fixed role rows above.
      std::vector<std::size_t> shown;
      for (std::size_t f = 0; f < account.folders.size(); ++f) {
        if (!account.folders[f].role) shown.push_back(f);
      }
      // The walk starts at the first shown folder and at depth 0, so every top-level folder
      // becomes a direct child of the account node.
      std::size_t at = 0;
      for (AccessNode& folder : server_folder_nodes(st, sidebar, i, shown, at, 0)) node.children.push_back(std::move(folder));
    }
    group.children.push_back(std::move(node));
  }
  group.children.emplace_back(Role::Button, "Add account", kind_rect(sidebar, TargetKind::AddAccount));
  return group;
}

// An empty selection, or any selected id missing from the mailbox, gives false; this is the
// condition that decides whether permanent deletion is offered instead of Move to Trash.
bool all_in_trash(const MailState& st) {
  if (st.bulk_selection.empty()) return false;
  for (const MessageId& id : st.bulk_selection) {
    const MailMessage* m = st.mailbox.find(id);
    if (m == nullptr || m->folder != FolderRole::Trash) return false;
  }
  return true;
}

// A row whose message is no longer in the mailbox still gets its control identifier, but with an
// empty name and no description.
AccessNode message_node(const MailState& st, const VisibleRow& row) {
  const MailMessage* m = st.mailbox.find(row.id);
  AccessNode node(Role::ListItem, m ? std::string(shown_subject(*m)) : std::string(), row.rect, "mail.message:" + message_id_text(row.id));
  if (m != nullptr) {
    std::string description = "From " + std::string(display_label(m->sender));
    if (!m->read) description += ", unread";
    if (m->starred) description += ", starred";
    // The description is built up, for example "From <sender>, unread, starred, 3 messages" for an
    // unread starred conversation row that has a count of 3.
    if (row.count > 1) description += ", " + std::to_string(row.count) + " messages";
    node.description = std::move(description);
  }
  node.selected = st.selected == row.id;
  // Checked state is set only in bulk mode, so outside it list items report no checked state at
  // all.
  if (st.bulk_mode) node.checked = st.is_bulk_marked(row.id);
  return node;
}

AccessNode list_group(const MailState& st, const MailPane* list) {
  AccessNode group(Role::Group, "Message list", list ? list->bounds() : ui::Rect{});
  group.children.push_back(AccessNode(Role::Toggle,
                                      st.bulk_mode ? "Done selecting messages" : "Select messages for bulk actions",
                                      kind_rect(list, TargetKind::BulkToggle), "mail.bulk:toggle")
                               .with_checked(st.bulk_mode));
  if (st.bulk_mode) {
    // Every batch button shares the TargetKind BulkAction and is told apart by its BulkCode
    // payload.
    const auto bulk_rect = [list](BulkCode code) {
      if (list == nullptr) return ui::Rect{};
      return target_rect(list, list->hit_targets(), [code](const HitTarget& t) {
        const auto* payload = std::get_if<BulkCode>(&t.payload);
        return t.kind == TargetKind::BulkAction && payload && *payload == code;
      });
    };
    group.children.emplace_back(Role::Button, "Select all visible messages", kind_rect(list, TargetKind::SelectAll),
                                "mail.bulk:select-all");
    group.children.emplace_back(Role::Button, "Archive selected messages", bulk_rect(BulkCode::Archive),
                                "mail.bulk:archive");
    group.children.emplace_back(Role::Button, "Mark selected messages read", bulk_rect(BulkCode::MarkRead),
                                "mail.bulk:read");
    group.children.emplace_back(Role::Button, "Mark selected messages unread", bulk_rect(BulkCode::MarkUnread),
                                "mail.bulk:unread");
    group.children.emplace_back(Role::Button, "Move selected messages to a folder", bulk_rect(BulkCode::MoveTo),
                                "mail.bulk:move");
    // Exactly one destructive button is offered: purge when every selected message is in Trash,
    // otherwise move to Trash.
    if (all_in_trash(st)) {
      group.children.emplace_back(Role::Button, "Delete selected trashed messages permanently",
                                  bulk_rect(BulkCode::Purge), "mail.bulk:purge");
    } else {
      group.children.emplace_back(Role::Button, "Move selected messages to Trash", bulk_rect(BulkCode::Trash),
                                  "mail.bulk:delete");
    }
  }
  // Rows come from the list pane's last layout, so only the rows it built are exposed; without a
  // pane the group holds only the bulk controls.
  if (list != nullptr) {
    for (const VisibleRow& row : list->visible_rows()) group.children.push_back(message_node(st, row));
    if (list->older_row()) group.children.emplace_back(Role::Label, "Loading older messages…", *list->older_row());
  }
  // The label appears only when a non-blank query leaves the visible sequence empty; an empty
  // folder with no search gets no such label.
  if (!blank(st.search_query) && st.visible_sequence().empty()) {
    group.children.emplace_back(Role::Label, "No matching messages", list ? list->bounds() : ui::Rect{});
  }
  return group;
}

AccessNode reader_group(const MailState& st, const MailPane* reader) {
  const ui::Rect bounds = reader ? reader->bounds() : ui::Rect{};
  AccessNode group(Role::Group, "Reader", bounds);
  // In bulk mode the selected message is ignored, so the reader exposes only the paused-actions
  // label and no message controls.
  const MailMessage* message = st.bulk_mode ? nullptr : st.selected_message();
  if (message == nullptr) {
    group.children.push_back(AccessNode(Role::Label, "No conversation selected", bounds)
                                 .with_description(st.bulk_mode ? std::string(kBulkReaderText)
                                                                : std::string("Select a conversation to read")));
    return group;
  }
  // Every reader control identifier shares "mail.reader:<message id>:", followed by the action
  // name.
  const std::string prefix = "mail.reader:" + message_id_text(message->id) + ":";
  AccessNode actions(Role::Toolbar, "Message actions", bounds);
  actions.children.emplace_back(Role::Button, "Reply", kind_rect(reader, TargetKind::Reply), prefix + "reply");
  actions.children.emplace_back(Role::Button, "Archive", kind_rect(reader, TargetKind::Archive), prefix + "archive");
  actions.children.emplace_back(Role::Button, "Delete", kind_rect(reader, TargetKind::Delete), prefix + "delete");
  actions.children.push_back(
      AccessNode(Role::Toggle, "Toggle star", kind_rect(reader, TargetKind::StarToggle), prefix + "star")
          .with_checked(message->starred));
  actions.children.push_back(AccessNode(Role::Toggle, "Toggle read; previewing without changing its read state",
                                        kind_rect(reader, TargetKind::MarkUnread), prefix + "read")
                                 .with_checked(message->read));
  // The position i is both the suffix of the control identifier and the payload index used to find
  // the attachment's target.
  for (std::size_t i = 0; i < message->attachments.size(); ++i) {
    const AttachmentMeta& a = message->attachments[i];
    const ui::Rect rect = reader ? target_rect(reader, reader->reader_targets(), [i](const HitTarget& t) {
      const auto* payload = std::get_if<AttachmentPayload>(&t.payload);
      return payload && payload->index == i;
    })
                                 : ui::Rect{};
    AccessNode button(Role::Button, "Save attachment " + a.filename + " (" + ui::format::bytes(a.size) + ")", rect,
                      prefix + "save-attachment:" + std::to_string(i));
    // The attachment cannot be saved when it has no content, or when its content is empty and it
    // has no content key.
    if (!a.has_content || (a.content.empty() && !a.content_key)) {
      button.unavailable = true;
      button.description = "Download this attachment before saving it";
    }
    actions.children.push_back(std::move(button));
  }
  group.children.push_back(std::move(actions));
  // The HTML view's banner is the remote-images switch.
  if (reader != nullptr && reader->remote_images_switch()) {
    group.children.push_back(AccessNode(Role::Toggle, std::string(reader->html_banner()),
                                        *reader->remote_images_switch(), prefix + "remote-images")
                                 .with_checked(reader->remote_images_allowed())
                                 .with_description("Load or block remote images"));
    // Focus is copied from the pane so that keyboard focus on the switch is also reported to
    // assistive technology.
    group.children.back().focused = reader->remote_images_switch_focused();
  }
  // The message itself, with how far it is scrolled (its identifier names it; it does nothing).
  AccessNode body(Role::Document, std::string(shown_subject(*message)), bounds, prefix + "body");
  body.description = "From " + std::string(display_label(message->sender));
  if (reader != nullptr) {
    const double overflow = reader->reader_overflow();
    // For example, an overflow of 400 with a scroll of 100 gives lround(25) = 25, so "25%"; when
    // nothing overflows the value is 0% and no division happens.
    const long percent = overflow > 0 ? std::lround(100 * reader->reader_scroll() / overflow) : 0;
    body.value = std::to_string(percent) + "%";
  }
  group.children.push_back(std::move(body));
  // The other messages of its conversation, each opened by its message identifier.
  const auto& conversation = st.selected_conversation();
  // The list appears only for conversations of two or more messages and leaves out the message
  // already open.
  if (conversation.size() > 1) {
    AccessNode list(Role::List, "Conversation", bounds);
    for (const MailMessage* m : conversation) {
      if (m == message) continue;
      const ui::Rect rect = reader ? target_rect(reader, reader->reader_targets(), [m](const HitTarget& t) {
        // Conversation targets are matched by message id, so each item's rectangle is the row that
        // opens that message.
        return t.kind == TargetKind::ConversationMessage && t.message() && *t.message() == m->id;
      })
                                   : ui::Rect{};
      AccessNode item(Role::ListItem, std::string(shown_subject(*m)), rect, "mail.message:" + message_id_text(m->id));
      item.description = "From " + std::string(display_label(m->sender)) + (m->read ? "" : ", unread");
      list.children.push_back(std::move(item));
    }
    group.children.push_back(std::move(list));
  }
  return group;
}

}  // namespace

// The first open overlay in this order wins and its own tree is returned alone; the main view is
// exposed only when none of them is open, not even the welcome screen.
ui::AccessNode MailApp::accessibility() const {
  const double text_scale = context_snapshot.text_scale;
  if (invocation_confirmation) return invocation_confirmation->accessibility(window, text_scale);
  if (shortcut_sheet.is_open()) return shortcut_sheet.accessibility();
  if (purge_confirmation) return purge_confirmation->accessibility(window, text_scale);
  if (removal_confirmation) return removal_confirmation->accessibility(window, text_scale);
  if (composer.is_open()) return composer.accessibility();
  if (setup.is_open()) return setup.accessibility(window, context_snapshot);
  if (folder_chooser) return folder_chooser->accessibility(window, text_scale);
  if (welcome_shown()) return welcome.accessibility();

  const MailState& st = *state;
  AccessNode root(Role::Window, "Mail", window);
  root.description = "Current view: " + arrangement(st);
  // Busy and storage notices come first, spanning the whole window.
  if (syncing) root.children.emplace_back(Role::BusyIndicator, "Syncing mail", window);
  if (storage_banner) root.children.emplace_back(Role::Alert, *storage_banner, window);
  // The shell's sidebar toggle and back button, so that assistive technology can open the drawer.
  for (AccessNode& node : shell.accessibility().children) {
    if (!node.control_id.empty()) root.children.push_back(std::move(node));
  }
  // Only what is on screen: a closed sidebar, and in the compact arrangement the panes covered by
  // the drawer or by each other, are left out.
  if (st.sidebar_open) root.children.push_back(sidebar_group(st, pane(shell.sidebar())));
  // In the compact arrangement this keeps exactly one pane: sidebar open gives the drawer only,
  // detail open gives the reader only, otherwise the list only. Outside it, the list and reader
  // are always present.
  if (!st.compact || (!st.detail_open && !st.sidebar_open)) {
    root.children.push_back(list_group(st, pane(shell.primary())));
  }
  if (!st.compact || (st.detail_open && !st.sidebar_open)) root.children.push_back(reader_group(st, pane(shell.detail())));
  if (context_menu) {
    std::vector<std::string> labels;
    labels.reserve(context_menu->items.size());
    // An unknown code still adds an empty label, which keeps the labels aligned by position with
    // the menu's items.
    for (std::uint8_t code : context_menu->items) {
      const std::optional<MessageAction> action = message_action_from_code(code);
      labels.emplace_back(action ? st.context_menu_label(context_menu->message, *action) : std::string_view{});
    }
    root.children.push_back(context_menu->accessibility(window, text_scale, labels));
  }
  return root;
}

}  // namespace vemo::mail
