// Icons: Adwaita symbolic SVGs rendered by librsvg into alpha masks at device resolution, cached,
// and painted through the mask in the requested colour.
#include "ui/icon.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "ui/paint.hpp"

namespace vemo::ui {

namespace {

// Indexed by the numeric value of IconName, so entries must stay in enum order; several icons
// deliberately share one file (Mail and MailUnread, Send and Sent, Inbox and Download).
constexpr std::array<std::string_view, static_cast<size_t>(IconName::Count_)> kFiles = {
    "mail-unread-symbolic",        // Mail
    "mail-unread-symbolic",        // MailUnread
    "mail-message-new-symbolic",   // Compose
    "mail-reply-sender-symbolic",  // Reply
    "mail-reply-all-symbolic",     // ReplyAll
    "mail-forward-symbolic",       // Forward
    "mail-send-symbolic",          // Send
    "package-x-generic-symbolic",  // Archive
    "user-trash-symbolic",         // Trash
    "mail-mark-junk-symbolic",     // Junk
    "folder-download-symbolic",    // Inbox
    "mail-send-symbolic",          // Sent
    "document-edit-symbolic",      // Drafts
    "folder-symbolic",             // Folder
    "non-starred-symbolic",        // Star
    "starred-symbolic",            // StarFilled
    "edit-find-symbolic",          // Search
    "view-refresh-symbolic",       // Refresh
    "open-menu-symbolic",          // Menu
    "sidebar-show-symbolic",       // SidebarShow
    "object-select-symbolic",      // Check
    "selection-mode-symbolic",     // SelectionMode
    "pan-down-symbolic",           // ChevronDown
    "pan-end-symbolic",            // ChevronRight
    "pan-start-symbolic",          // ChevronLeft
    "pan-up-symbolic",             // ChevronUp
    "go-previous-symbolic",        // Back
    "window-close-symbolic",       // Close
    "emblem-system-symbolic",      // Settings
    "list-add-symbolic",           // Add
    "list-remove-symbolic",        // Remove
    "mail-attachment-symbolic",    // Attachment
    "folder-download-symbolic",    // Download
    "document-save-symbolic",      // Save
    "dialog-warning-symbolic",     // Warning
    "dialog-error-symbolic",       // Error
    "dialog-information-symbolic", // Info
    "avatar-default-symbolic",     // User
    "input-keyboard-symbolic",     // Keyboard
    "x-office-calendar-symbolic",  // Calendar
    "insert-link-symbolic",        // Link
    "format-text-bold-symbolic",   // Bold
    "format-text-italic-symbolic", // Italic
    "format-text-underline-symbolic",  // Underline
    "font-x-generic-symbolic",     // Heading
    "view-list-bullet-symbolic",   // ListBullet
    "view-list-ordered-symbolic",  // ListNumbered
    "format-indent-more-symbolic", // Quote
    "image-x-generic-symbolic",    // Image
    "view-reveal-symbolic",        // Eye
    "view-conceal-symbolic",       // EyeOff
    "changes-prevent-symbolic",    // Lock
    "network-offline-symbolic",    // Offline
};

// Searched only after every folder added through Icon::add_search_dir; within the theme the
// contexts are tried in this order and the first existing file wins.
constexpr const char* kThemeRoot = "/usr/share/icons/Adwaita/scalable";
constexpr const char* kThemeContexts[] = {"actions", "status", "places", "ui",       "devices", "mimetypes",
                                          "emblems", "apps",   "categories", "legacy", "emotes"};

// Process-wide state for lookups: handles keeps failed lookups as null so each missing name is
// searched and warned about once, and masks holds one rendered surface per icon and device pixel
// size.
struct IconCache {
  std::vector<std::string> extra_dirs;
  std::map<std::string, RsvgHandle*> handles;            // by file name; null when missing
  std::map<std::pair<int, int>, cairo_surface_t*> masks;  // (icon, device px) → A8 mask
};

// Allocated once and never deleted, so the cache lives until process exit and no destructor runs
// for it at shutdown.
IconCache& cache() {
  static IconCache* c = new IconCache();
  return *c;
}

// Returns the first existing "<name>.svg": extra folders in the order they were added, then each
// theme context; an empty string means no file was found.
std::string find_file(std::string_view name) {
  std::string file = std::string(name) + ".svg";
  for (const auto& d : cache().extra_dirs) {
    auto p = std::filesystem::path(d) / file;
    if (std::filesystem::exists(p)) return p.string();
  }
  for (const char* ctx : kThemeContexts) {
    auto p = std::filesystem::path(kThemeRoot) / ctx / file;
    if (std::filesystem::exists(p)) return p.string();
  }
  return {};
}

// Both successes and failures are stored under the name, so the filesystem search, the parse and
// the warning happen once per name until add_search_dir clears the map.
RsvgHandle* handle_for(std::string_view name) {
  auto& c = cache();
  std::string key(name);
  if (auto it = c.handles.find(key); it != c.handles.end()) return it->second;
  RsvgHandle* h = nullptr;
  std::string path = find_file(name);
  if (!path.empty()) {
    GError* err = nullptr;
    h = rsvg_handle_new_from_file(path.c_str(), &err);
    if (err) {
      vemo::log::warn("ui: icon could not be read", {{"icon", key}, {"error", err->message}});
      g_error_free(err);
      h = nullptr;
    }
  } else {
    vemo::log::warn("ui: icon not found (is adwaita-icon-theme installed?)", {{"icon", key}});
  }
  c.handles.emplace(key, h);
  return h;
}

// Renders the SVG into a px by px ARGB32 surface whose alpha channel later serves as the mask; a
// missing handle or a failed render is cached as null for that size too.
cairo_surface_t* mask_for(IconName name, int px) {
  auto& c = cache();
  auto key = std::make_pair(static_cast<int>(name), px);
  if (auto it = c.masks.find(key); it != c.masks.end()) return it->second;
  cairo_surface_t* mask = nullptr;
  if (RsvgHandle* h = handle_for(kFiles[static_cast<size_t>(name)])) {
    cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
    cairo_t* cr = cairo_create(surf);
    // The viewport covers the whole square, so the document is scaled to fill px by px.
    RsvgRectangle viewport{0, 0, static_cast<double>(px), static_cast<double>(px)};
    GError* err = nullptr;
    if (rsvg_handle_render_document(h, cr, &viewport, &err)) {
      mask = surf;
    } else {
      if (err) g_error_free(err);
      cairo_surface_destroy(surf);
    }
    cairo_destroy(cr);
  }
  // Past 1024 entries the whole cache is dropped before the new entry goes in, so the returned
  // pointer stays valid only until a later eviction or add_search_dir call.
  if (c.masks.size() > 1024) {
    for (auto& [k, s] : c.masks)
      if (s) cairo_surface_destroy(s);
    c.masks.clear();
  }
  c.masks.emplace(key, mask);
  return mask;
}

}  // namespace

// Out-of-range values, including Count_, give an empty view instead of reading past the table.
std::string_view icon_file_name(IconName name) {
  auto i = static_cast<size_t>(name);
  return i < kFiles.size() ? kFiles[i] : std::string_view{};
}

// Later folders are appended, so folders added earlier take precedence in find_file.
void Icon::add_search_dir(std::string_view dir) {
  auto& c = cache();
  c.extra_dirs.emplace_back(dir);
  c.handles.clear();  // handles are process-lifetime; a new folder only affects later lookups
  // Cached masks are destroyed as well, so icons are re-rendered from whichever file the new
  // search order finds.
  for (auto& [k, s] : c.masks)
    if (s) cairo_surface_destroy(s);
  c.masks.clear();
}

void Icon::draw(Painter& p, IconName name, Rect box, Color color) {
  // Nothing is drawn for an out-of-range name, an empty box or a fully transparent colour.
  if (static_cast<size_t>(name) >= kFiles.size() || box.empty() || color.a <= 0) return;
  // The sum is non-finite if any edge is NaN or infinite, so one test covers all four.
  if (!std::isfinite(box.left + box.top + box.right + box.bottom)) return;
  double side = std::min(box.width(), box.height());
  double scale = p.scale_factor();
  // The mask is rendered at device resolution: a 16-unit box at scale 1.5 gives side 16 and px 24.
  int px = static_cast<int>(std::lround(side * scale));
  // The 2048 cap bounds the size of any surface allocated for a mask.
  if (px <= 0 || px > 2048) return;
  cairo_surface_t* mask = mask_for(name, px);
  if (!mask) return;
  cairo_t* cr = p.native();
  // Centre the square and snap it to the device grid so edges stay crisp.
  double x = box.left + (box.width() - side) / 2;
  double y = box.top + (box.height() - side) / 2;
  // Rounding happens in device space: x = 10.3 at scale 2 gives 20.6, rounded to 21, so dx = 10.5.
  double dx = std::round(x * scale) / scale, dy = std::round(y * scale) / scale;
  cairo_save(cr);
  cairo_translate(cr, dx, dy);
  // Undoing the scale maps each mask pixel onto exactly one device pixel.
  cairo_scale(cr, 1.0 / scale, 1.0 / scale);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  // Paints the source colour through the mask's alpha, which is how a symbolic icon takes the
  // requested colour.
  cairo_mask_surface(cr, mask, 0, 0);
  // Restores the transform and source, so callers see the context unchanged.
  cairo_restore(cr);
}

}  // namespace vemo::ui
