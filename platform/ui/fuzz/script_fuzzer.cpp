// Random scripts into the harness driving the probe widget: whatever the steps, the harness
// answers with an outcome and never crashes. File output is refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "harness.hpp"
#include "probe_widget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  using namespace vemo::ui;
  detail::HarnessOptions options;
  options.size = {320, 240};
  options.allow_file_output = false;
  options.frame_budget = 400;
  options.max_device_side = 1024;
  auto state = std::make_shared<testing::ProbeState>();
  std::string script(reinterpret_cast<const char*>(data), size);
  (void)detail::run_headless_script(std::make_unique<testing::ProbeWidget>(state), script, "fuzz", options);
  return 0;
}

// Fonts, Pango and GLib keep process-lifetime caches that LeakSanitizer reports at exit; the same
// third-party list as scripts/lsan.supp, built in because the fuzz runner passes no suppressions.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\nleak:libharfbuzz.so\nleak:libcairo.so\n"
         "leak:librsvg-2.so\nleak:libfreetype.so\n";
}
