/*
 * Covers threads started by start_thread: the name they carry and what happens to an exception
 * that leaves their body. The escape handler is shared by the whole process, so the test installs
 * it and takes it out again.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fernhold::platform {
namespace {

std::mutex seen_mu;
std::vector<std::string> seen;

void record(std::string_view thread, std::string_view what) {
  std::lock_guard lock(seen_mu);
  // Copies both views into one string, as they need not outlive the call.
  seen.push_back(std::string(thread) + " | " + std::string(what));
}

TEST(Thread, KeepsTheWholeNameAndTheKernelsShortOne) {
  std::string inside, kernel;
  std::thread t = start_thread("sync /home/user/code/project", [&] {
    inside = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel = buf;
  });
  t.join();
  EXPECT_EQ(inside, "sync /home/user/code/project");
  // Linux keeps 15 characters and a terminating zero, and "sync /home/user" is exactly 15.
  EXPECT_EQ(kernel, "sync /home/user");
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(Thread, AnEscapingExceptionReachesTheHandlerAndEndsOnlyThatThread) {
  set_escape_handler(record);
  std::thread t = start_thread("worker", [] { throw std::runtime_error("boom"); });
  t.join();
  // An int has no what(), so the handler gets an empty text. run_guarded reports on the calling
  // thread, which goes on.
  run_guarded("pool task", [] { throw 42; });
  set_escape_handler(nullptr);
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"worker | boom", "pool task | "}));
}

}  // namespace
}  // namespace fernhold::platform
