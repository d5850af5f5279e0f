// How long a mailbox watch waits before it connects again.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace vemo::mail {

// The wait starts at `first` and doubles after every connection that fails, up to `limit`. A
// connection that opens and ends soon after (a server saying BYE right after SELECT) counts as a
// failed one; only one that stayed up for `steady` brings the wait back to `first`.
class WatchBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  WatchBackoff(std::chrono::milliseconds first, std::chrono::milliseconds limit, std::chrono::milliseconds steady)
      : first_(first), limit_(std::max(first, limit)), steady_(steady), next_(first) {}

  // The mailbox was opened at `now`.
  void connected(Clock::time_point now) { up_since_ = now; }

  // The wait before the next connection, when the last one ended (or failed to open) at `now`.
  std::chrono::milliseconds ended(Clock::time_point now) {
    if (up_since_ && now - *up_since_ >= steady_) next_ = first_;
    up_since_.reset();
    const std::chrono::milliseconds wait = next_;
    next_ = std::min(next_ * 2, limit_);
    return wait;
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds steady_;
  std::chrono::milliseconds next_;
  std::optional<Clock::time_point> up_since_;
};

}  // namespace vemo::mail
