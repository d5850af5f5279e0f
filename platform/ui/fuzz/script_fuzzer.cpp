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
  auto state = std::make_shared<testing::ProbeState>();
  std::string script(reinterpret_cast<const char*>(data), size);
  (void)detail::run_headless_script(std::make_unique<testing::ProbeWidget>(state), script, "fuzz", options);
  return 0;
}
