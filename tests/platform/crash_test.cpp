#include "platform/crash.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/thread.h"

namespace fernhold::platform {
namespace {

std::string seen_at;
std::string seen_trace;

void remember(std::string_view, std::string_view) {
  seen_at = raised_at(escaping_trace());
  seen_trace = render_trace(escaping_trace());
}

int throw_line = 0;

[[gnu::noinline]] void throws_deep_down() {
  throw_line = __LINE__ + 1;
  throw std::runtime_error("deep");
}

TEST(Crash, AnEscapingExceptionIsTracedFromItsThrow) {
  EscapeHandler before = set_escape_handler(remember);
  std::thread t = start_thread("a thread with a long name", [] {
    // Another exception thrown and caught first must not be taken for it.
    try {
      throw std::logic_error("handled");
    } catch (const std::exception&) {
    }
    throws_deep_down();
  });
  t.join();
  set_escape_handler(before);
  EXPECT_TRUE(seen_at.ends_with("/crash_test.cpp:" + std::to_string(throw_line))) << seen_at;
  // The frames name the function that threw, with its place.
  EXPECT_NE(seen_trace.find(": throws_deep_down"), std::string::npos) << seen_trace;
  EXPECT_NE(seen_trace.find("             at "), std::string::npos) << seen_trace;
}

}  // namespace
}  // namespace fernhold::platform
