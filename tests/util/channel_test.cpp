/*
 * Exercises the channel from single-threaded order up to wake-ups across threads. Two ends of a
 * channel are made together; senders can be copied, and the state a receiver sees depends on how
 * many senders live and on what is still queued. A timed receive therefore has three outcomes: a
 * value, a timeout while a sender lives, or closed.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace fernhold::util {
namespace {

TEST(Channel, DeliversInOrderWithoutBlocking) {
  auto [tx, rx] = channel<std::string>();
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  EXPECT_TRUE(tx.send("c"));
  EXPECT_EQ(rx.try_receive(), "a");
  EXPECT_EQ(rx.drain(), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(rx.drain().empty());
}

TEST(Channel, SendingAfterTheReceiverWentDropsTheValue) {
  auto [tx, rx] = channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(queued));
  { auto gone = std::move(rx); }
  // What was waiting went with the receiver.
  EXPECT_EQ(queued.use_count(), 1);
  auto late = std::make_shared<int>(2);
  EXPECT_FALSE(tx.send(late));
  EXPECT_EQ(late.use_count(), 1);
  // A default-made sender belongs to no channel and refuses values just as one whose receiver is
  // gone.
  EXPECT_FALSE(Sender<int>().send(3));
}

TEST(Channel, ManySendersOnOtherThreads) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([tx = tx, t] {
      for (int i = 0; i < 1000; ++i)
        tx.send(t * 1000 + i);
    });
  }
  for (auto& th : threads)
    th.join();
  auto all = rx.drain();
  ASSERT_EQ(all.size(), 4000u);
  // Each sender's values keep their order.
  std::vector<int> last(4, -1);
  // A value holds its sender in the thousands and its position in the rest: 2005 is item 5 of
  // sender 2. Starting `last` at -1 lets position 0 pass.
  for (int v : all) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

using namespace std::chrono_literals;

TEST(Channel, TimedReceiveTakesWhatWaitsAndTimesOutOnNothing) {
  auto [tx, rx] = channel<int>();
  tx.send(1);
  EXPECT_EQ(rx.receive_for(0ms), 1);
  EXPECT_EQ(rx.receive_for(0ms), std::unexpected(Empty::timed_out));
  EXPECT_EQ(rx.receive_for(5ms), std::unexpected(Empty::timed_out));
}

TEST(Channel, TimedReceiveWakesWhenAValueArrives) {
  auto [tx, rx] = channel<int>();
  std::thread t([tx = tx] { tx.send(7); });
  // The minute is never waited out: the send wakes the receiver.
  EXPECT_EQ(rx.receive_for(1min), 7);
  t.join();
}

TEST(Channel, ClosedOnlyOnceTheLastSenderWentAndNothingWaits) {
  auto [tx, rx] = channel<int>();
  Sender<int> copy = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.receive_for(0ms), 1);
  // One copy is still alive.
  EXPECT_EQ(rx.receive_for(0ms), std::unexpected(Empty::timed_out));
  copy.send(2);
  Sender<int> assigned;
  assigned = copy;
  // Overwriting with an empty sender gives up the hold on the channel, so `assigned` is now the
  // last live sender.
  copy = Sender<int>();
  assigned.send(3);
  assigned = Sender<int>();
  // What was sent before the last sender went is still received.
  EXPECT_EQ(rx.receive_for(0ms), 2);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.receive_for(1min), std::unexpected(Empty::closed));
}

TEST(Channel, TimedReceiveWakesWhenTheLastSenderGoesAway) {
  auto [tx, rx] = channel<int>();
  // The lambda must be mutable to move its captured sender out; `gone` then ends it while the
  // receiver may already be waiting.
  std::thread t([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.receive_for(1min), std::unexpected(Empty::closed));
  t.join();
}

TEST(Channel, ClosedReceiverReadsAsClosed) {
  auto [tx, rx] = channel<int>();
  tx.send(1);
  rx.close();
  // Unlike the loss of the last sender, closing the receiver discards the queue: the 1 sent before
  // is not delivered.
  EXPECT_EQ(rx.receive_for(1min), std::unexpected(Empty::closed));
  EXPECT_FALSE(tx.send(2));
}

}  // namespace
}  // namespace fernhold::util
