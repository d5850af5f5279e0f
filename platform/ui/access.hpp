// Accessibility nodes: the tree a widget reports from `accessibility()`. The harness dumps it as
// JSON, finds controls in it by their control identifier and checks labels; assistive technology
// and automation invoke a control through `Widget::perform_semantic_action` with its identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/geometry.hpp"

namespace vemo::ui {

enum class Role : uint8_t {
  None,  // a node that only groups its children
  Window,
  Group,
  Dialog,
  Alert,
  Button,
  Toggle,  // a button with an on/off state (`checked`)
  CheckBox,
  RadioButton,
  Switch,
  TextInput,
  PasswordInput,
  Label,
  Heading,
  Link,
  Image,
  List,
  ListItem,
  Menu,
  MenuItem,
  Toolbar,
  TabList,
  Tab,
  ScrollArea,
  Document,
  BusyIndicator,
  Status,
  Tree,
  TreeItem,
};

std::string_view role_name(Role role);

struct AccessNode {
  Role role = Role::None;
  std::string label;
  std::string description;
  std::optional<std::string> value;
  Rect bounds;
  std::string control_id;   // empty: the node cannot be invoked
  bool unavailable = false; // shown but not usable right now (greyed out)
  bool focused = false;
  bool selected = false;
  std::optional<bool> checked;   // toggles, check boxes, switches
  std::optional<bool> expanded;  // expandable groups and tree items
  std::vector<AccessNode> children;

  AccessNode() = default;
  AccessNode(Role role_, std::string label_, Rect bounds_ = {}, std::string control_id_ = {})
      : role(role_), label(std::move(label_)), bounds(bounds_), control_id(std::move(control_id_)) {}

  // Builder helpers (chainable on temporaries).
  AccessNode&& with_children(std::vector<AccessNode> c) && { children = std::move(c); return std::move(*this); }
  AccessNode&& with_child(AccessNode c) && { children.push_back(std::move(c)); return std::move(*this); }
  AccessNode&& with_description(std::string d) && { description = std::move(d); return std::move(*this); }
  AccessNode&& with_value(std::string v) && { value = std::move(v); return std::move(*this); }
  AccessNode&& with_optional_value(std::optional<std::string> v) && { value = std::move(v); return std::move(*this); }
  AccessNode&& with_control(std::string id) && { control_id = std::move(id); return std::move(*this); }
  AccessNode&& with_unavailable(bool u) && { unavailable = u; return std::move(*this); }
  AccessNode&& with_checked(bool c) && { checked = c; return std::move(*this); }
  AccessNode&& with_expanded(bool e) && { expanded = e; return std::move(*this); }
  AccessNode&& with_selected(bool s) && { selected = s; return std::move(*this); }
  AccessNode&& with_focused(bool f) && { focused = f; return std::move(*this); }

  // Depth-first, pre-order search.
  const AccessNode* find_control(std::string_view id) const;
  const AccessNode* find_label(std::string_view label) const;
  // Every control identifier in the tree, in pre-order.
  std::vector<std::string> control_ids() const;

  // A stable, indented JSON document (keys in a fixed order, empty members left out).
  std::string to_json() const;
};

// `text` as a JSON string (quoted and escaped).
std::string json_string(std::string_view text);

}  // namespace vemo::ui
