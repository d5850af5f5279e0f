// The theme: colour, spacing and typography tokens. `Theme::dark()` is the toolkit's one theme.
// Widgets take every colour, radius and size they draw with from here.
#pragma once

#include "ui/geometry.hpp"

namespace vemo::ui {

struct Colors {
  Color window_bg;          // the window behind everything
  Color surface;            // sidebar-like panes
  Color surface_alt;        // list-like panes
  Color surface_raised;     // cards, fields, buttons
  Color surface_overlay;    // floating panels, menus, dialogs
  Color scrim;              // dims the window behind a modal panel
  Color border;             // 1-px outlines of fields and cards
  Color panel_border;       // outline of floating panels
  Color separator;          // hairlines between rows
  Color text;               // primary text
  Color text_secondary;     // secondary lines, read subjects
  Color text_tertiary;      // placeholders, hints, disabled text
  Color accent;             // unread dots, selection bars, progress
  Color accent_hover;
  Color accent_fill;        // primary buttons: dark enough for on_accent text
  Color accent_fill_hover;
  Color on_accent;          // text and glyphs on an accent or danger fill
  Color selection;          // the selected row / text selection background
  Color focus;              // focus rings and the focused field's outline
  Color danger;             // error text and glyphs, error toasts
  Color danger_fill;        // destructive buttons
  Color danger_fill_hover;
  Color warning;
  Color success;
  Color success_fill;       // a confirming action's background under on_accent text
  Color progress;
  Color shadow;

  // A hover/lift overlay drawn over a surface: amount 0 is invisible, 1 the strongest lift used by
  // the toolkit (0.35 for a resting control, 0.72 for a hovered one).
  Color lift(double amount) const;
};

struct Spacing {
  double xxs = 2;
  double xs = 4;
  double sm = 8;
  double md = 12;
  double lg = 16;
  double xl = 24;
  double xxl = 32;
  double row_padding = 12;      // vertical padding inside a list row
  double line_gap = 4;          // between stacked text lines
  double control_padding = 8;   // vertical padding inside a control (field, button)
  double radius_sm = 6;
  double radius_md = 10;
  double radius_lg = 16;
  double hairline = 1;
};

// Text sizes in logical pixels before the text scale; weights on the toolkit's 0-3 scale
// (0 regular, 1 medium, 2 semibold, 3 bold).
struct Typography {
  double caption = 10.5;
  double small = 11.5;
  double label = 12.5;
  double body = 13;
  double body_large = 14;
  double title = 16;
  double heading = 18;
  double display = 20;
  double control = 13;         // buttons and fields
};

struct Theme {
  Colors colors;
  Spacing spacing;
  Typography type;

  static Theme dark();
};

}  // namespace vemo::ui
