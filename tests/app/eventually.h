#pragma once

#include <chrono>
#include <thread>

namespace fernhold::app {

// Polls `done` for up to ten seconds; real threads, never a fixed sleep.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

}  // namespace fernhold::app
