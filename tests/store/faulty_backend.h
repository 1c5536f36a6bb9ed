#pragma once

// A back end decorator for fault tests: it fails chosen calls (before doing
// them, or after doing them so that the write happened but the caller hears
// of an error), and runs test actions around calls so that a test can change
// the vault at an exact moment. It records nothing itself: put a
// RecordingBackend in front of it to see every call, the failed ones too.

#include <fnmatch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/recording_backend.h"

namespace fernhold::store::testing {

// Which calls a rule applies to: those of `op` (as `Call::op` names them;
// any when empty) whose key matches the shell pattern `pattern` ("*" crosses
// "/"), from the `nth` matching call on, for `times` calls (0: for ever).
struct Match {
  std::string op;
  std::string pattern = "*";
  uint64_t nth = 1;
  uint64_t times = 1;
};

class FaultyBackend final : public Backend {
 public:
  using Action = std::function<void(const Call&)>;

  explicit FaultyBackend(std::shared_ptr<Backend> inner) : inner_(std::move(inner)) {}

  // Matching calls fail with `error` and are not done.
  void fail(Match m, Error error = Error::backend("injected fault")) {
    add({std::move(m), Rule::Fail, std::move(error), {}});
  }
  // Matching calls are done, then fail with `error`.
  void fail_after(Match m, Error error = Error::backend("injected fault")) {
    add({std::move(m), Rule::FailAfter, std::move(error), {}});
  }
  // Runs `action` before or after matching calls, on the calling thread and
  // outside any lock: it may use this back end itself.
  void before(Match m, Action action) {
    add({std::move(m), Rule::Before, Error::stopped(), std::move(action)});
  }
  void after(Match m, Action action) {
    add({std::move(m), Rule::After, Error::stopped(), std::move(action)});
  }
  // From now on each call fails with the probability `share`, half of the
  // failures before the call is done and half after it. Whether a call fails
  // follows from the seed, the call and how often the same call was made
  // before, not from how threads interleave.
  void fail_share(double share, uint64_t seed, Error error = Error::backend("injected fault")) {
    std::lock_guard lock(mu_);
    share_ = share;
    seed_ = seed;
    share_error_ = std::move(error);
  }
  // Drops every rule, and the share of failing calls.
  void clear() {
    std::lock_guard lock(mu_);
    rules_.clear();
    share_ = 0;
  }

  Result<void> make_ready() override { return inner_->make_ready(); }
  Result<void> put(std::string_view key, ByteView data) override {
    return run("put", key, [&] { return inner_->put(key, data); });
  }
  Result<Bytes> get(std::string_view key) override {
    return run("get", key, [&] { return inner_->get(key); });
  }
  Result<Bytes> get_range(std::string_view key, uint64_t offset, uint64_t len) override {
    return run("get_range", key, [&] { return inner_->get_range(key, offset, len); });
  }
  Result<bool> exists(std::string_view key) override {
    return run("exists", key, [&] { return inner_->exists(key); });
  }
  Result<void> remove(std::string_view key) override {
    return run("remove", key, [&] { return inner_->remove(key); });
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    return run("list", prefix, [&] { return inner_->list(prefix); });
  }
  Result<std::vector<std::string>> folders() override {
    return run("folders", "", [&] { return inner_->folders(); });
  }
  Result<std::vector<std::string>> list_after(std::string_view prefix,
                                              std::string_view after) override {
    return run("list_after", prefix, [&] { return inner_->list_after(prefix, after); });
  }

 private:
  struct Rule {
    Match match;
    enum Kind { Fail, FailAfter, Before, After } kind;
    Error error;
    Action action;
    uint64_t seen = 0;
    uint64_t fired = 0;
  };

  // What the matching rules ask of one call.
  struct Plan {
    std::optional<Error> fail_before, fail_after;
    std::vector<Action> before, after;
  };

  void add(Rule r) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(r));
  }

  Plan plan(const Call& call) {
    std::lock_guard lock(mu_);
    Plan p;
    if (share_ > 0) {
      const std::string id = call.op + '\0' + call.key;
      uint64_t x = seed_ ^ std::hash<std::string>{}(id) ^ (++made_[id] * 0x9e3779b97f4a7c15ull);
      // splitmix64's finaliser
      x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
      x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
      x ^= x >> 31;
      if (static_cast<double>(x >> 11) * 0x1.0p-53 < share_) {
        if (x & 1) {
          p.fail_before = share_error_;
        } else {
          p.fail_after = share_error_;
        }
      }
    }
    for (Rule& r : rules_) {
      if (!r.match.op.empty() && r.match.op != call.op) continue;
      if (fnmatch(r.match.pattern.c_str(), call.key.c_str(), 0) != 0) continue;
      if (++r.seen < r.match.nth) continue;
      if (r.match.times != 0 && r.fired >= r.match.times) continue;
      ++r.fired;
      switch (r.kind) {
        case Rule::Fail:
          if (!p.fail_before) p.fail_before = r.error;
          break;
        case Rule::FailAfter:
          if (!p.fail_after) p.fail_after = r.error;
          break;
        case Rule::Before:
          p.before.push_back(r.action);
          break;
        case Rule::After:
          p.after.push_back(r.action);
          break;
      }
    }
    return p;
  }

  template <class F>
  auto run(std::string_view op, std::string_view key, F&& call) -> decltype(call()) {
    Call c;
    c.op = op;
    c.key = key;
    Plan p = plan(c);
    for (auto& a : p.before)
      a(c);
    if (p.fail_before) return std::unexpected(*p.fail_before);
    auto result = call();
    for (auto& a : p.after)
      a(c);
    if (p.fail_after && result) return std::unexpected(*p.fail_after);
    return result;
  }

  std::shared_ptr<Backend> inner_;
  std::mutex mu_;
  std::vector<Rule> rules_;
  double share_ = 0;
  uint64_t seed_ = 0;
  Error share_error_ = Error::backend("injected fault");
  // Calls made so far while a share fails, by operation and key.
  std::unordered_map<std::string, uint64_t> made_;
};

}  // namespace fernhold::store::testing
