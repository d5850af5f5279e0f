// The toolkit gallery: every widget of vemo_widgets on one screen, in the dark theme — buttons,
// toggles, a toggle group, text inputs (plain, e-mail, password, multi-line), avatars, the text
// sizes and weights, elision, rich text with a selection and a caret, an empty state, a web view,
// a toast and, in the "modal" scenario, a modal frame — arranged in a navigation shell.
//
// Control identifiers start with "gallery:"; the status line reports what was activated.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/widget.hpp"

namespace vemo::ui::gallery {

// The scenarios the gallery program knows ("widgets" is also the live start).
const std::vector<std::string>& scenario_names();
// The window size a scenario opens with.
Size scenario_size(const std::string& scenario);
// The gallery root widget as the scenario shows it; nullptr for an unknown name.
std::unique_ptr<Widget> make_gallery(const std::string& scenario);

}  // namespace vemo::ui::gallery
