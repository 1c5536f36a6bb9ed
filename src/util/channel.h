#pragma once

// An unbounded channel between threads. Sending never blocks; once the
// receiving end is gone, whatever is sent is dropped, so a sender that
// outlives its receiver needs no care.

#include <deque>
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
  std::deque<T> queue;
  bool closed = false;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender with no receiver: everything sent is dropped.
  Sender() = default;

  // Queues `value`; false, dropping it, when the receiver has gone.
  bool send(T value) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    state_->queue.push_back(std::move(value));
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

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
