/*
 * Computes on per-device counters and converts them to and from JSON. bump and merge change a copy
 * and return it, so a vector held elsewhere is not affected. compare looks only at which side has
 * larger counters, and never adds entries to either.
 */
#include "store/vv.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace fernhold::store::vv {
namespace {

uint64_t counter(const VersionVector& v, const std::string& device) {
  auto it = v.find(device);
  return it == v.end() ? 0 : it->second;
}

}  // namespace

VersionVector bump(const VersionVector& v, std::string_view device, int64_t floor) {
  VersionVector out = v;
  auto [it, inserted] = out.try_emplace(std::string(device), 0);
  uint64_t next = 1;
  if (!inserted) {
    // With a counter of 4, a floor of 10 gives 10 and a floor of 2 gives 5. At the largest value
    // the counter stays, as adding 1 would wrap it to 0.
    next = it->second == std::numeric_limits<uint64_t>::max() ? it->second : it->second + 1;
  }
  uint64_t low = floor > 0 ? static_cast<uint64_t>(floor) : 0;
  it->second = std::max(next, low);
  return out;
}

VersionVector merge(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [device, n] : b) {
    // A device missing from `a` is created here at 0, so the counter from `b` wins.
    uint64_t& mine = out[device];
    mine = std::max(mine, n);
  }
  return out;
}

Order compare(const VersionVector& a, const VersionVector& b) {
  bool ahead = false, behind = false;
  auto visit = [&](const std::string& device) {
    uint64_t x = counter(a, device), y = counter(b, device);
    // The flags are only ever raised, so visiting a shared device twice does no harm. {a:2, b:1}
    // against {a:1, b:3} raises both and is concurrent.
    ahead |= x > y;
    behind |= x < y;
  };
  for (const auto& entry : a)
    visit(entry.first);
  for (const auto& entry : b)
    visit(entry.first);
  if (ahead) return behind ? Order::concurrent : Order::ahead;
  return behind ? Order::behind : Order::equal;
}

void write_json(util::json::Writer& w, const VersionVector& v) {
  w.begin_object();
  for (const auto& [device, counter] : v)
    w.key(device).u64(counter);
  w.end_object();
}

std::string to_json(const VersionVector& v) {
  util::json::Writer w;
  write_json(w, v);
  return w.take();
}

util::json::Result<VersionVector> from_json(const util::json::Value& v) {
  if (v.type() != util::json::Value::Type::Object) {
    return util::fail(util::Error(fmt::format("field `vv`: invalid {}, expected a map", v.describe())));
  }
  VersionVector out;
  for (const auto [device, counter] : v.members()) {
    auto n = util::json::as_u64(counter, "vv");
    if (!n) return std::unexpected(n.error());
    // emplace keeps the first entry and reports false for a repeated id.
    if (!out.emplace(device, *n).second) {
      return util::fail(util::Error(fmt::format("field `vv`: duplicate device `{}`", device)));
    }
  }
  return out;
}

}  // namespace fernhold::store::vv
