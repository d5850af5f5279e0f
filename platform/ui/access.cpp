// Accessibility nodes: search and the JSON form the harness writes.
#include "ui/access.hpp"

#include <cmath>
#include <cstdio>

namespace vemo::ui {

// These names are what to_json writes under "role". A value outside the enumerators falls through
// to "none".
std::string_view role_name(Role role) {
  switch (role) {
    case Role::None: return "none";
    case Role::Window: return "window";
    case Role::Group: return "group";
    case Role::Dialog: return "dialog";
    case Role::Alert: return "alert";
    case Role::Button: return "button";
    case Role::Toggle: return "toggle";
    case Role::CheckBox: return "check-box";
    case Role::RadioButton: return "radio-button";
    case Role::Switch: return "switch";
    case Role::TextInput: return "text-input";
    case Role::PasswordInput: return "password-input";
    case Role::Label: return "label";
    case Role::Heading: return "heading";
    case Role::Link: return "link";
    case Role::Image: return "image";
    case Role::List: return "list";
    case Role::ListItem: return "list-item";
    case Role::Menu: return "menu";
    case Role::MenuItem: return "menu-item";
    case Role::Toolbar: return "toolbar";
    case Role::TabList: return "tab-list";
    case Role::Tab: return "tab";
    case Role::ScrollArea: return "scroll-area";
    case Role::Document: return "document";
    case Role::BusyIndicator: return "busy-indicator";
    case Role::Status: return "status";
    case Role::Tree: return "tree";
    case Role::TreeItem: return "tree-item";
  }
  return "none";
}

namespace {

// Pre-order depth-first: a node is tested before its children, and each child's whole subtree
// before the next child. The first match is returned as a pointer into the tree.
template <class Pred>
const AccessNode* find_node(const AccessNode& n, Pred pred) {
  if (pred(n)) return &n;
  for (const auto& c : n.children)
    if (const AccessNode* f = find_node(c, pred)) return f;
  return nullptr;
}

// Nodes without an identifier are skipped; the order is pre-order.
void collect_ids(const AccessNode& n, std::vector<std::string>& out) {
  if (!n.control_id.empty()) out.push_back(n.control_id);
  for (const auto& c : n.children) collect_ids(c, out);
}

void append_escaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Numbers with at most two decimals and no trailing zeros, so dumps are stable and readable.
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  out += s;
}

// The key lambda puts a comma before every key but the first. Role and bounds are always written.
// Flags appear only when true, and checked/expanded only when set. Children are nested four spaces
// deeper than this node.
void write_node(std::string& out, const AccessNode& n, int indent) {
  std::string pad(indent, ' ');
  std::string inner(indent + 2, ' ');
  out += "{\n";
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ",\n";
    first = false;
    out += inner;
    append_escaped(out, k);
    out += ": ";
  };
  key("role");
  append_escaped(out, role_name(n.role));
  if (!n.label.empty()) { key("label"); append_escaped(out, n.label); }
  if (!n.description.empty()) { key("description"); append_escaped(out, n.description); }
  if (n.value) { key("value"); append_escaped(out, *n.value); }
  if (!n.control_id.empty()) { key("control_id"); append_escaped(out, n.control_id); }
  key("bounds");
  out += "[";
  append_number(out, n.bounds.left);
  out += ", ";
  append_number(out, n.bounds.top);
  out += ", ";
  append_number(out, n.bounds.right);
  out += ", ";
  append_number(out, n.bounds.bottom);
  out += "]";
  if (n.unavailable) { key("unavailable"); out += "true"; }
  if (n.focused) { key("focused"); out += "true"; }
  if (n.selected) { key("selected"); out += "true"; }
  if (n.checked) { key("checked"); out += *n.checked ? "true" : "false"; }
  if (n.expanded) { key("expanded"); out += *n.expanded ? "true" : "false"; }
  if (!n.children.empty()) {
    key("children");
    out += "[\n";
    for (size_t i = 0; i < n.children.size(); ++i) {
      out += inner + "  ";
      write_node(out, n.children[i], indent + 4);
      if (i + 1 < n.children.size()) out += ",";
      out += "\n";
    }
    out += inner + "]";
  }
  out += "\n" + pad + "}";
}

}  // namespace

const AccessNode* AccessNode::find_control(std::string_view id) const {
  // Nodes without a control have an empty identifier, so an empty id would match the first such
  // node; it returns null instead.
  if (id.empty()) return nullptr;
  return find_node(*this, [&](const AccessNode& n) { return n.control_id == id; });
}

// An empty label matches the first unlabelled node in pre-order, which may be this node itself.
const AccessNode* AccessNode::find_label(std::string_view l) const {
  return find_node(*this, [&](const AccessNode& n) { return n.label == l; });
}

std::vector<std::string> AccessNode::control_ids() const {
  std::vector<std::string> out;
  collect_ids(*this, out);
  return out;
}

std::string json_string(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  return out;
}

std::string AccessNode::to_json() const {
  std::string out;
  write_node(out, *this, 0);
  // The dump ends with a newline after the closing brace.
  out += "\n";
  return out;
}

}  // namespace vemo::ui
