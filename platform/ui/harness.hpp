// The headless harness: runs the root widget without a display on a cairo image surface with a
// virtual clock, driven by a script of steps (the format is in platform/ui/HARNESS.md).
// Private to vemo_ui; the launcher selects it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ui/widget.hpp"

namespace vemo::ui::detail {

struct HarnessOptions {
  Size size{1280, 800};
  double scale_factor = 1.0;
  double text_scale = 1.0;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> screenshot;
  std::optional<std::filesystem::path> accessibility_dump;
  std::string window_title;
  // Off for fuzzing: screenshot and dump-accessibility steps are refused instead of writing files.
  bool allow_file_output = true;
  // Limits for fuzzing: frames a script may run and the largest window side in device pixels.
  long frame_budget = -1;  // -1: no limit
  double max_device_side = 16384;
};

struct HarnessOutcome {
  int exit_code = 0;        // 0 success, 1 failed assertion, 2 bad script or I/O failure
  std::string message;      // "FILE:LINE: what went wrong" when exit_code != 0
};

// Runs the script (if any), then writes the screenshot and the accessibility dump (if asked).
HarnessOutcome run_headless(std::unique_ptr<Widget> root, qdoc::Document* document,
                            actions::ActionRegistry* registry, const HarnessOptions& options);

// The same with the script given as text (tests); `script_name` names it in messages.
HarnessOutcome run_headless_script(std::unique_ptr<Widget> root, const std::string& script_text,
                                   const std::string& script_name, const HarnessOptions& options);

}  // namespace vemo::ui::detail
