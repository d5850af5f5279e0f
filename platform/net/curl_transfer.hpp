// Driving one libcurl easy handle to its end on a private multi handle, waking every 50 ms to look
// at an abort flag and the deadline: a cancel is noticed within 50 ms whatever the transfer is
// waiting for, and dropping the transfer closes its connection at once.
#pragma once

#include <atomic>
#include <chrono>

namespace vemo::net {

enum class TransferEnd { finished, aborted, timed_out };

struct TransferOutcome {
  TransferEnd end = TransferEnd::finished;
  int curl_code = 0;  // CURLcode when finished
};

TransferOutcome run_transfer(void* curl_easy, const std::atomic<bool>* abort, std::chrono::milliseconds limit);

}  // namespace vemo::net
