#pragma once

// An unbounded channel between threads. Sending never blocks; once the
// receiving end is gone, whatever is sent is dropped, so a sender that
// outlives its receiver needs no care. The receiver may wait for a value
// with a time limit; once every sender is gone and nothing waits, the
// channel reads as closed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace fernhold::util {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable arrived;  // a value was queued or the last sender went
  std::deque<T> queue;
  bool closed = false;  // the receiver has gone
  size_t senders = 1;
};
}  // namespace detail

// Why a timed receive gave no value.
enum class Empty {
  timed_out,  // nothing arrived in time
  closed,     // nothing waits and every sender is gone (or the receiver closed)
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender with no receiver: everything sent is dropped.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { join(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      leave();
      state_ = other.state_;
      join();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { leave(); }

  // Queues `value`; false, dropping it, when the receiver has gone.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->arrived.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void join() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void leave() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->arrived.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Drops what waits; every later send fails. Dropping the receiver does
  // the same.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  // The oldest value waiting, without blocking.
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mu);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  // The oldest value waiting, waiting at most `timeout` for one to arrive.
  // Values sent before the last sender went are still received; only then
  // does the channel read as closed.
  template <class Rep, class Period>
  [[nodiscard]] std::expected<T, Empty> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return std::unexpected(Empty::closed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(state_->mu);
    for (;;) {
      if (!state_->queue.empty()) {
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
      }
      if (state_->senders == 0) return std::unexpected(Empty::closed);
      if (state_->arrived.wait_until(lock, deadline) == std::cv_status::timeout &&
          state_->queue.empty() && state_->senders > 0) {
        return std::unexpected(Empty::timed_out);
      }
    }
  }
  // Everything waiting, oldest first, without blocking.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!state_) return out;
    std::lock_guard lock(state_->mu);
    out.reserve(state_->queue.size());
    for (auto& v : state_->queue)
      out.push_back(std::move(v));
    state_->queue.clear();
    return out;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace fernhold::util
