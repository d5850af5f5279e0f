/*
 * Tests the channel's ordering across threads and its closing once the last sender is gone. Also
 * tests that try_recv tells empty apart from closed, and that send fails after the receiver is
 * dropped.
 */
#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vemo {

TEST(Channel, DeliversInOrderAcrossThreadsThenReportsClosed) {
  auto [tx, rx] = channel<int>();
  // The thread owns the only Sender. When the lambda is destroyed, that sender goes away, which
  // lets the final recv return nullopt.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

TEST(Channel, TryRecvDistinguishesEmptyFromClosedAndDroppedReceiverRefusesSends) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
  Sender<std::string> second = tx;
  tx.reset();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);  // one sender still alive
  EXPECT_TRUE(second.send("late"));
  rx.reset();
  EXPECT_FALSE(second.send("nobody listens"));
  EXPECT_FALSE(second.receiver_alive());
}

}  // namespace vemo
