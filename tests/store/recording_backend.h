#pragma once

// A back end decorator for tests: records every call (operation, key, the
// calling thread's name) and lets a test fail or disturb chosen calls.

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/backend.h"

namespace fernhold::store::testing {

struct Call {
  std::string op;  // "put", "get", "get_range", "exists", "remove", "list", "folders", "list_after"
  std::string key;     // the key, or the prefix of a listing
  std::string thread;  // the calling thread's name
  std::thread::id thread_id;
  uint64_t offset = 0;  // get_range only
  uint64_t len = 0;     // get_range only
};

// Shared between a test and the decorators it hands out.
class Recording {
 public:
  // Runs before each call, outside the recording lock; an error returned
  // fails the call without reaching the inner store.
  using Hook = std::function<std::optional<Error>(const Call&)>;

  void set_hook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Keys of the calls of one operation, in call order.
  std::vector<std::string> keys(std::string_view op) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_)
      if (c.op == op) out.push_back(c.key);
    return out;
  }
  size_t count(std::string_view op) const { return keys(op).size(); }
  size_t count(std::string_view op, std::string_view key) const {
    auto k = keys(op);
    return static_cast<size_t>(std::count(k.begin(), k.end(), key));
  }

  std::optional<Error> record(Call call) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      hook = hook_;
    }
    return hook ? hook(call) : std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Hook hook_;
};

class RecordingBackend final : public Backend {
 public:
  RecordingBackend(std::shared_ptr<Backend> inner, std::shared_ptr<Recording> recording)
      : inner_(std::move(inner)), rec_(std::move(recording)) {}

  Result<void> make_ready() override { return inner_->make_ready(); }
  Result<void> put(std::string_view key, ByteView data) override {
    if (auto e = note("put", key)) return fail(*e);
    return inner_->put(key, data);
  }
  Result<Bytes> get(std::string_view key) override {
    if (auto e = note("get", key)) return fail(*e);
    return inner_->get(key);
  }
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t len) override {
    if (auto e = note("get_range", key, offset, len)) return fail(*e);
    return inner_->get_range(key, offset, len);
  }
  Result<bool> exists(std::string_view key) override {
    if (auto e = note("exists", key)) return fail(*e);
    return inner_->exists(key);
  }
  Result<void> remove(std::string_view key) override {
    if (auto e = note("remove", key)) return fail(*e);
    return inner_->remove(key);
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    if (auto e = note("list", prefix)) return fail(*e);
    return inner_->list(prefix);
  }
  Result<std::vector<std::string>> folders() override {
    if (auto e = note("folders", "")) return fail(*e);
    return inner_->folders();
  }
  Result<std::vector<std::string>> list_after(std::string_view prefix,
                                              std::string_view after) override {
    if (auto e = note("list_after", prefix)) return fail(*e);
    return inner_->list_after(prefix, after);
  }

 private:
  std::optional<Error> note(std::string_view op, std::string_view key, uint64_t offset = 0,
                            uint64_t len = 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return rec_->record(
        Call{std::string(op), std::string(key), name, std::this_thread::get_id(), offset, len});
  }

  std::shared_ptr<Backend> inner_;
  std::shared_ptr<Recording> rec_;
};

}  // namespace fernhold::store::testing
