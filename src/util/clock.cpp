#include "util/clock.h"

#include <time.h>

namespace fernhold::util {

int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<Millis>(since).count();
}

int64_t SystemClock::now_ms() const {
  return util::now_ms();
}

int64_t now_ms() {
  return ms_since_epoch(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::steady() const {
  // The boot-time clock, which goes on while the computer sleeps: an
  // interval that spans a suspend lasts as long as it really did (the gap
  // between two listings of condemned packs above all, which must show a
  // cleanup that ran meanwhile). The monotonic clock stops then.
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::chrono::steady_clock::now();
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

const Clock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

void StopSignal::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(Millis d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopped_.load(std::memory_order_acquire); });
}

std::shared_ptr<const Clock> SystemClock::shared() {
  // Owns nothing: the instance lives as long as the program.
  return std::shared_ptr<const Clock>(std::shared_ptr<void>(), &instance());
}

Sleeper& RealSleeper::instance() {
  static RealSleeper sleeper;
  return sleeper;
}

std::shared_ptr<Sleeper> RealSleeper::shared() {
  return std::shared_ptr<Sleeper>(std::shared_ptr<void>(), &instance());
}

bool RecordingSleeper::sleep(Millis d, StopSignal& stop) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(d);
  }
  if (clock_) clock_->advance(d);
  return stop.stopped();
}

std::vector<Millis> RecordingSleeper::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace fernhold::util
