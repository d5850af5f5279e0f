// The watch's wait between connections: a connection that ends at once is a failed one.
#include "engine/watch_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vemo::mail {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WatchBackoff, OnlyASteadyConnectionStartsTheWaitOver) {
  struct Step {
    std::optional<seconds> up_for;  // none: the connection failed to open
    milliseconds wait;              // the wait after it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"failed connects double up to the limit",
       {{std::nullopt, milliseconds(1000)}, {std::nullopt, milliseconds(2000)}, {std::nullopt, milliseconds(4000)},
        {std::nullopt, milliseconds(8000)}, {std::nullopt, milliseconds(10000)}, {std::nullopt, milliseconds(10000)}}},
      {"BYE right after SELECT backs off like a failed connect",
       {{seconds(0), milliseconds(1000)}, {seconds(0), milliseconds(2000)}, {seconds(1), milliseconds(4000)},
        {seconds(59), milliseconds(8000)}}},
      {"a connection that stayed up starts over",
       {{std::nullopt, milliseconds(1000)}, {std::nullopt, milliseconds(2000)}, {seconds(60), milliseconds(1000)},
        {seconds(0), milliseconds(2000)}, {seconds(3600), milliseconds(1000)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three durations act, in these cases, as the first wait, the cap and the uptime that
    // counts as steady. Failures give 1, 2, 4 and 8 s, then 16 s is held to 10 s; 60 s up starts
    // the wait over, while 59 s does not.
    WatchBackoff backoff(seconds(1), seconds(10), seconds(60));
    WatchBackoff::Clock::time_point now{};
    // Each step with an uptime connects at now and moves the clock past that uptime. It then asks
    // ended for the next wait and advances by that wait before the next attempt, so each wait
    // depends on the connections before it.
    for (const Step& step : c.steps) {
      if (step.up_for) {
        backoff.connected(now);
        now += *step.up_for;
      }
      EXPECT_EQ(backoff.ended(now), step.wait);
      now += step.wait;
    }
  }
}

}  // namespace
}  // namespace vemo::mail
