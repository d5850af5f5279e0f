// The renderer's default style sheet.
#pragma once

namespace vemo::htmlview {
extern const char* const kMasterCss;
}
