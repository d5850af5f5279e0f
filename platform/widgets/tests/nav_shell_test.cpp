// NavShell arrangement, breakpoint, drawer, transitions and toggle button.
#include "widgets/nav_shell.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace vemo::ui {
namespace {

// A filling leaf that records the bounds it was given and counts the presses and key presses it
// handles, so tests see where the shell put it and which events reached it.
class Pane : public Widget {
 public:
  explicit Pane(std::string name) : name_(std::move(name)) {}
  NodeId build_layout(LayoutTree& tree, const LayoutContext&, LayoutRegistry& registry) override {
    auto node = tree.new_leaf(Style::fill());
    registry.add(*node, this);
    return *node;
  }
  // tree.rect(node, origin) gives the node's rectangle shifted by origin, which is the absolute
  // bounds here because layout passes {0, 0}.
  void apply_layout(const LayoutTree& tree, NodeId node, Point origin) override { bounds = tree.rect(node, origin); }
  void handle_event(const Event& e, EventContext& ctx) override {
    if (e.kind == EventKind::PointerPress) {
      ++presses;
      ctx.set_handled();
    }
    if (e.kind == EventKind::KeyPress) {
      ++keys;
      ctx.set_handled();
    }
  }
  // The pane's name becomes its accessible label, which find_label("reader") looks up.
  AccessNode accessibility() const override { return AccessNode(Role::Group, name_, bounds); }

  std::string name_;
  Rect bounds;
  int presses = 0;
  int keys = 0;
};

// Keeps raw pointers to the panes taken before they are moved into the shell. Moving a unique_ptr
// moves ownership and not the pane, so the pointers stay valid while the shell lives.
struct Shell {
  Pane* sidebar;
  Pane* list;
  Pane* reader;
  std::unique_ptr<NavShell> shell;
  testing::FakeHost host;
  UiContext ui;

  Shell() {
    auto s = std::make_unique<Pane>("sidebar");
    auto l = std::make_unique<Pane>("list");
    auto r = std::make_unique<Pane>("reader");
    sidebar = s.get();
    list = l.get();
    reader = r.get();
    shell = std::make_unique<NavShell>(std::move(l), std::move(r));
    shell->with_sidebar(std::move(s));
  }
  // Puts the shell under a fixed root of w by h (700 high by default) and applies the result at
  // the origin, so pane bounds are in window pixels.
  void layout(double w, double h = 700) {
    LayoutTree tree;
    LayoutRegistry registry;
    const NodeId node = shell->build_layout(tree, ui, registry);
    auto root = tree.new_with_children(Style::fixed(w, h), {node});
    ASSERT_TRUE(root);
    ASSERT_TRUE(tree.compute_layout(*root, {w, h}));
    shell->apply_layout(tree, node, {0, 0});
  }
  // Syncing at time now is what moves transitions forward.
  void sync_at(double now) {
    SyncContext ctx(host, nullptr, now);
    shell->sync(ctx);
  }
  bool press(Point p) {
    EventContext ctx(host, ui, nullptr);
    shell->handle_event(Event::pointer_press(p), ctx);
    return ctx.handled;
  }
  bool key(Key k) {
    EventContext ctx(host, ui, nullptr);
    shell->handle_event(Event::key_press(k), ctx);
    return ctx.handled;
  }
};

// With default settings at width 1000, the sidebar takes 0 to 260 and the list 260 to 600 (340
// wide), and the reader gets the remaining 400. The toggle button is a 36-pixel square inset 12
// pixels.
TEST(NavShellTest, WideArrangementPlacesThreeColumns) {
  Shell s;
  s.layout(1000);
  s.shell->snap();
  EXPECT_FALSE(s.shell->compact());
  EXPECT_TRUE(s.shell->sidebar_open());
  EXPECT_EQ(s.sidebar->bounds, (Rect{0, 0, 260, 700}));
  EXPECT_EQ(s.list->bounds, (Rect{260, 0, 600, 700}));
  EXPECT_EQ(s.reader->bounds, (Rect{600, 0, 1000, 700}));
  EXPECT_EQ(s.shell->toggle_button_rect(), (Rect{12, 12, 48, 48}));
  // Closing the sidebar gives its room to the reader.
  s.shell->set_sidebar_choice(false);
  s.shell->snap();
  EXPECT_EQ(s.list->bounds, (Rect{0, 0, 340, 700}));
  EXPECT_EQ(s.reader->bounds, (Rect{340, 0, 1000, 700}));
  EXPECT_TRUE(s.shell->sidebar_rect().empty());
  // Detail state does not matter in the wide arrangement.
  s.shell->set_show_detail(true);
  s.shell->snap();
  EXPECT_EQ(s.list->bounds, (Rect{0, 0, 340, 700}));
}

// A width below the breakpoint is compact and a width equal to it is not, so 860 at 860 stays
// wide. A breakpoint of 1 keeps even 300 pixels wide.
TEST(NavShellTest, BreakpointDecidesCompactAndFollowsItsSetting) {
  struct Case {
    double width;
    double breakpoint;
    bool compact;
  };
  for (const Case& c : {Case{560, 860, true}, Case{1000, 860, false}, Case{860, 860, false},
                        Case{1000, 1075, true}, Case{300, 1, false}}) {
    Shell s;
    s.shell->settings().compact_breakpoint = c.breakpoint;
    s.layout(c.width);
    s.shell->snap();
    EXPECT_EQ(s.shell->compact(), c.compact) << c.width << " at " << c.breakpoint;
    // With no explicit choice the sidebar is open only in the wide arrangement.
    EXPECT_EQ(s.shell->sidebar_open(), !c.compact);
  }
}

TEST(NavShellTest, CompactShowsOnePaneAndTheDrawerOverTheList) {
  Shell s;
  s.layout(560);
  s.shell->snap();
  EXPECT_EQ(s.shell->primary_rect(), (Rect{0, 0, 560, 700}));
  EXPECT_TRUE(s.shell->detail_rect().empty());
  EXPECT_FALSE(s.shell->back_button_rect());

  s.shell->set_show_detail(true);
  s.shell->snap();
  EXPECT_EQ(s.reader->bounds, (Rect{0, 0, 560, 700}));
  EXPECT_TRUE(s.shell->primary_rect().empty());
  ASSERT_TRUE(s.shell->back_button_rect());
  // The back button is handled by the shell and clears show_detail.
  EXPECT_TRUE(s.press(s.shell->back_button_rect()->center()));
  EXPECT_FALSE(s.shell->show_detail());
  s.shell->snap();

  s.shell->set_sidebar_choice(true);
  s.shell->snap_sidebar(true);
  EXPECT_TRUE(s.shell->sidebar_open());
  EXPECT_EQ(s.sidebar->bounds, (Rect{0, 0, 260, 700}));
  EXPECT_EQ(s.shell->primary_rect(), (Rect{0, 0, 560, 700}));  // the list stays under the drawer
  // Presses inside the drawer reach the sidebar; a press on the scrim closes the drawer.
  EXPECT_TRUE(s.press({100, 300}));
  EXPECT_EQ(s.sidebar->presses, 1);
  // x = 400 lies right of the 260-wide drawer. The press is handled and closes the drawer, but the
  // list under it sees nothing.
  EXPECT_TRUE(s.press({400, 300}));
  EXPECT_EQ(s.list->presses, 0);
  EXPECT_FALSE(s.shell->sidebar_open());
  // Escape closes it too.
  s.shell->set_sidebar_choice(true);
  s.shell->snap();
  // Escape is used by the shell while the drawer is open. Down, with the drawer closed, goes on to
  // the list.
  EXPECT_TRUE(s.key(Key::Escape));
  EXPECT_FALSE(s.shell->sidebar_open());
  EXPECT_EQ(s.list->keys, 0);
  EXPECT_TRUE(s.key(Key::Down));
  EXPECT_EQ(s.list->keys, 1);
}

// The press at (30, 30) falls inside the toggle button's 12 to 48 square.
TEST(NavShellTest, TransitionsAnimateAndSnapEndsThem) {
  Shell s;
  s.layout(1000);
  s.shell->snap();
  EXPECT_FALSE(s.shell->needs_animation_frame());
  // The toggle button closes the sidebar with a transition.
  EXPECT_TRUE(s.press({30, 30}));
  EXPECT_FALSE(s.shell->sidebar_open());
  EXPECT_TRUE(s.shell->needs_animation_frame());
  s.sync_at(10.0);
  s.sync_at(10.06);
  // Between syncs at 10.0 and 10.06 the list is partway from 260 to 0 and keeps its 340 width, so
  // it slides rather than stretches. By 10.5 it has arrived.
  const double mid = s.list->bounds.left;
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 260);
  EXPECT_EQ(s.list->bounds.width(), 340);
  s.sync_at(10.5);
  EXPECT_EQ(s.list->bounds.left, 0);
  EXPECT_FALSE(s.shell->needs_animation_frame());

  s.layout(560);  // crossing the breakpoint rearranges at once
  s.shell->set_show_detail(true);
  // In the compact arrangement, showing the detail starts a transition, and snap ends it with the
  // reader filling the width.
  s.layout(560);
  EXPECT_TRUE(s.shell->needs_animation_frame());
  s.shell->snap();
  EXPECT_FALSE(s.shell->needs_animation_frame());
  EXPECT_EQ(s.reader->bounds, (Rect{0, 0, 560, 700}));
}

// A shell with no detail pane and no sidebar gives the list the whole area, ignores show_detail
// and has no toggle button.
TEST(NavShellTest, ShellWithoutDetailOrSidebar) {
  auto list = std::make_unique<Pane>("list");
  Pane* l = list.get();
  NavShell shell(std::move(list), nullptr);
  LayoutTree tree;
  LayoutRegistry registry;
  const NodeId node = shell.build_layout(tree, UiContext{}, registry);
  auto root = tree.new_with_children(Style::fixed(1000, 500), {node});
  ASSERT_TRUE(tree.compute_layout(*root, {1000, 500}));
  shell.apply_layout(tree, node, {0, 0});
  shell.set_show_detail(true);
  shell.snap();
  EXPECT_EQ(l->bounds, (Rect{0, 0, 1000, 500}));
  EXPECT_FALSE(shell.toggle_button_rect());
  EXPECT_FALSE(shell.sidebar_open());
}

TEST(NavShellTest, AccessibilityAndSemanticActions) {
  Shell s;
  s.layout(1000);
  s.shell->snap();
  const AccessNode tree = s.shell->accessibility();
  const AccessNode* toggle = tree.find_control(NavShell::kToggleControlId);
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->label, "Hide sidebar");
  EXPECT_NE(tree.find_label("reader"), nullptr);
  EventContext ctx(s.host, s.ui, nullptr);
  EXPECT_TRUE(s.shell->perform_semantic_action(NavShell::kToggleControlId, {SemanticActionKind::Collapse, {}}, ctx));
  EXPECT_FALSE(s.shell->sidebar_open());
  EXPECT_TRUE(s.shell->perform_semantic_action(NavShell::kToggleControlId, {SemanticActionKind::Expand, {}}, ctx));
  EXPECT_TRUE(s.shell->sidebar_open());
  // The back control exists only in the compact arrangement with the detail shown, so activating
  // it here reports false.
  EXPECT_FALSE(s.shell->perform_semantic_action(NavShell::kBackControlId, SemanticAction::activate(), ctx));
}

}  // namespace
}  // namespace vemo::ui
