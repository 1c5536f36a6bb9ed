#pragma once

// A worker pool that runs each posted task at once on the caller's thread,
// so that a pool command answers before `dispatch` returns.

#include <functional>

#include "app/native/dispatch.h"

namespace fernhold::app::testing {

class InlinePool final : public Pool {
 public:
  void post(std::function<void()> task) override { task(); }
};

}  // namespace fernhold::app::testing
