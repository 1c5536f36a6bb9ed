#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fernhold::util {

using Millis = std::chrono::milliseconds;

// Wall and monotonic time, injectable so that behaviour depending on time can
// be tested without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; 0 before it.
  virtual int64_t now_ms() const = 0;
  // Monotonic time for measuring intervals, time asleep included. Only
  // compared with other readings of the same clock.
  virtual std::chrono::steady_clock::time_point steady() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override;
  std::chrono::steady_clock::time_point steady() const override;
  // One shared instance for production code.
  static const Clock& instance();
  // The same instance for holders that keep clocks by shared ownership.
  static std::shared_ptr<const Clock> shared();
};

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  int64_t now_ms() const override { return ms_.load(); }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(Millis(ms_.load()));
  }
  void advance(Millis d) { ms_ += d.count(); }
  void set(int64_t ms) { ms_ = ms; }

 private:
  std::atomic<int64_t> ms_;
};

// A flag that threads can wait on with a timeout; raising it wakes them.
class StopSignal {
 public:
  void stop();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Waits until stopped or `d` has passed; true when stopped.
  bool wait_for(Millis d);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Waits between retries. The real one sleeps on the stop signal; tests use
// one that returns at once and records what was asked for.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits `d` unless `stop` is raised first; true when stopped.
  virtual bool sleep(Millis d, StopSignal& stop) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  bool sleep(Millis d, StopSignal& stop) override { return stop.wait_for(d); }
  static Sleeper& instance();
  static std::shared_ptr<Sleeper> shared();
};

// Returns at once, recording every requested duration and, when given a
// ManualClock, advancing it by that much.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(std::shared_ptr<ManualClock> clock = nullptr)
      : clock_(std::move(clock)) {}
  bool sleep(Millis d, StopSignal& stop) override;
  std::vector<Millis> requests() const;

 private:
  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mu_;
  std::vector<Millis> requests_;
};

// Milliseconds since the Unix epoch of a system-clock time; 0 before it.
int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// The wall clock in milliseconds since the Unix epoch; 0 before it. The
// stamp of every time that is stored or shown.
int64_t now_ms();

}  // namespace fernhold::util
