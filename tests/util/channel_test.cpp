#include "util/channel.h"

#include <gtest/gtest.h>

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
  for (int v : all) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

}  // namespace
}  // namespace fernhold::util
