/*
 * Builds object keys by joining the header's prefixes with a device id, a number or a pack name,
 * and takes such keys apart again. The builders paste their arguments in as they are, except that
 * a pack key needs a name of two characters or more. The optional-returning parsers give nothing
 * for text they cannot read. Numbers make a round trip: next_seq runs seq_of over listed keys, and
 * its result can go into journal_key or index_key. Nothing here keeps state or reads storage.
 */
#include "store/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "util/hex.h"
#include "util/random.h"

namespace fernhold::store::layout {

std::string key_check_aad(std::string_view repo_id) {
  return fmt::format("{}#{}", kKeyCheck, repo_id);
}

std::string device_key(std::string_view device) {
  return fmt::format("{}{}.json", kDevices, device);
}

std::string journal_prefix(std::string_view device) {
  return fmt::format("{}{}/", kJournal, device);
}

std::string index_prefix(std::string_view device) {
  return fmt::format("{}{}/", kIndex, device);
}

std::string journal_key(std::string_view device, uint64_t seq) {
  // The largest uint64_t, 18446744073709551615, has exactly 20 digits, so no number outgrows the
  // padding and text order holds over the whole range.
  return fmt::format("{}{}/{:020}", kJournal, device, seq);
}

std::string checkpoint_key(std::string_view device, uint64_t seq) {
  return fmt::format("{}{}/{:020}{}", kJournal, device, seq, kCheckpointSuffix);
}

std::string index_key(std::string_view device, uint64_t seq) {
  return fmt::format("{}{}/{:020}", kIndex, device, seq);
}

Result<std::string> pack_key(std::string_view name) {
  // substr would quietly give a shorter folder name instead of failing, hence the test. "abcd"
  // becomes "packs/ab/abcd".
  if (name.size() < 2) {
    return fail(Error::corrupt(fmt::format("pack name \"{}\" is too short", name)));
  }
  return fmt::format("packs/{}/{}", name.substr(0, 2), name);
}

std::string condemned_key(std::string_view name) {
  return fmt::format("{}{}", kCondemned, name);
}

namespace {

// 16 random bytes as this system writes them: 32 lowercase hex digits.
bool is_random_id(std::string_view text) {
  return text.size() == 32 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

bool is_pack_name(std::string_view name) {
  return is_random_id(name);
}

bool is_repo_id(std::string_view id) {
  return is_random_id(id);
}

std::string new_pack_name() {
  std::array<uint8_t, 16> bytes;
  util::random_bytes(bytes);
  return util::to_hex(bytes);
}

bool is_checkpoint(std::string_view key) {
  return key.ends_with(kCheckpointSuffix);
}

std::optional<std::string> device_of_record(std::string_view key) {
  constexpr std::string_view kSuffix = ".json";
  // The size test ensures prefix and suffix do not share characters, so the length computed below
  // cannot wrap. "devices/.json" just passes and yields an empty id.
  if (key.size() < kDevices.size() + kSuffix.size() || !key.starts_with(kDevices) ||
      !key.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(key.substr(kDevices.size(), key.size() - kDevices.size() - kSuffix.size()));
}

std::optional<std::string> condemned_pack(std::string_view key) {
  if (!key.starts_with(kCondemned)) return std::nullopt;
  std::string_view name = key.substr(kCondemned.size());
  if (!is_pack_name(name)) return std::nullopt;
  return std::string(name);
}

std::optional<uint64_t> seq_of(std::string_view key) {
  std::string_view last = key.substr(key.rfind('/') + 1);  // npos + 1 == 0: the whole key
  if (last.ends_with(kCheckpointSuffix)) last.remove_suffix(kCheckpointSuffix.size());
  if (last.starts_with('+')) last.remove_prefix(1);
  // Reached by a key ending in "/" and by a lone "+"; without this test both would read as 0.
  if (last.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : last) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a digit of 5 still fits and gives the maximum, while 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> device_of(std::string_view key) {
  size_t first = key.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = key.substr(first + 1);
  // Without a second "/" find gives npos and substr takes the rest, so "journal/a" and
  // "journal/a/7" both give "a". "journal/" gives an empty string, not nothing.
  return std::string(rest.substr(0, rest.find('/')));
}

uint64_t next_seq(const std::vector<std::string>& keys) {
  uint64_t top = 0;
  for (const std::string& key : keys) {
    // Keys without a number are skipped, and checkpoints count like segments: 3, 5 and
    // 5.checkpoint make the next number 6.
    if (auto n = seq_of(key)) top = std::max(top, *n);
  }
  return top + 1;
}

}  // namespace fernhold::store::layout
