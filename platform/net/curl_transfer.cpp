/*
 * Runs one libcurl easy handle to its end on a private multi handle, so another thread can stop it
 * through the abort flag. Between polls it reads the completion message, then checks abort and
 * deadline. The easy handle is detached before returning.
 */
#include "net/curl_transfer.hpp"

#include <curl/curl.h>

namespace vemo::net {

TransferOutcome run_transfer(void* curl_easy, const std::atomic<bool>* abort, std::chrono::milliseconds limit) {
  CURL* easy = static_cast<CURL*>(curl_easy);
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  auto deadline = std::chrono::steady_clock::now() + limit;
  TransferOutcome outcome;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        outcome.curl_code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (abort && abort->load()) {
      outcome.end = TransferEnd::aborted;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.end = TransferEnd::timed_out;
      break;
    }
    // Waits at most 50 ms for socket activity, which bounds how late an abort or the deadline is
    // noticed.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return outcome;
}

}  // namespace vemo::net
