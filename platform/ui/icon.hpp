// Icons: the Adwaita symbolic set (adwaita-icon-theme), rendered with librsvg and recoloured, so
// every glyph in the toolkit comes from one consistent family. Rendered masks are cached per icon
// and device size (UI thread only).
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/geometry.hpp"

namespace vemo::ui {

class Painter;

enum class IconName : uint8_t {
  Mail,
  MailUnread,
  Compose,
  Reply,
  ReplyAll,
  Forward,
  Send,
  Archive,
  Trash,
  Junk,
  Inbox,
  Sent,
  Drafts,
  Folder,
  Star,
  StarFilled,
  Search,
  Refresh,
  Menu,         // the sidebar toggle (hamburger)
  SidebarShow,
  Check,
  SelectionMode,
  ChevronDown,
  ChevronRight,
  ChevronLeft,
  ChevronUp,
  Back,
  Close,
  Settings,
  Add,
  Remove,
  Attachment,
  Download,
  Save,
  Warning,
  Error,
  Info,
  User,
  Keyboard,
  Calendar,
  Link,
  Bold,
  Italic,
  Underline,
  Heading,
  ListBullet,
  ListNumbered,
  Quote,
  Image,
  Eye,
  EyeOff,
  Lock,
  Offline,
  Count_,  // number of icons; not an icon
};

std::string_view icon_file_name(IconName name);  // e.g. "mail-unread-symbolic"

struct Icon {
  // Draws the icon scaled into `box` (centred, square), in `color`.
  static void draw(Painter& p, IconName name, Rect box, Color color);
  // Folders searched (in order) before the Adwaita theme, for "<name>.svg".
  static void add_search_dir(std::string_view dir);
};

}  // namespace vemo::ui
