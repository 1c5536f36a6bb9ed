/*
 * Turns a 32-byte key into text for typing and back. encode appends two hash bytes and cuts the
 * result into 5-bit characters; decode joins the characters into bytes again and recomputes the
 * hash bytes to detect a typo. Both take bits from the top down, so a change to one needs the same
 * change in the other.
 */
#include "account/recovery.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>

#include "account/typed.h"
#include "util/blake3.h"
#include "util/utf8.h"

namespace fernhold::account::recovery {

namespace {

// 32 key bytes and 2 check bytes are 272 bits, which take 55 characters (275 bits, 3 of them
// padding).
constexpr size_t kPayload = 34;
constexpr size_t kGroup = 5;

std::array<uint8_t, 2> check_of(const store::Key& key) {
  auto digest = util::blake3::hash(key);
  return {digest[0], digest[1]};
}

// The value of a typed character, after upper-casing; -1 outside the
// alphabet.
int value_of(char32_t c) {
  // Handled before the lookup because the alphabet lacks these letters; U is not mapped and gives
  // -1.
  if (c == 'I' || c == 'L') return 1;
  if (c == 'O') return 0;
  // Must precede the narrowing cast: U+0141 would otherwise turn into 0x41, an "A".
  if (c > 0x7F) return -1;
  auto at = kAlphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string encode(const store::Key& key) {
  std::array<uint8_t, kPayload> payload{};
  std::copy(key.begin(), key.end(), payload.begin());
  auto check = check_of(key);
  payload[32] = check[0];
  payload[33] = check[1];

  std::string out;
  uint32_t bits = 0;
  int have = 0;
  size_t emitted = 0;
  auto emit = [&](uint32_t v) {
    if (emitted > 0 && emitted % kGroup == 0) out += '-';
    out += kAlphabet[v & 31];
    ++emitted;
  };
  for (uint8_t b : payload) {
    // Used bits stay above the lowest `have` bits and are masked off in emit. A first byte of 0xFF
    // emits 31, "Z", and leaves 3 bits waiting.
    bits = (bits << 8) | b;
    have += 8;
    while (have >= 5) {
      have -= 5;
      emit(bits >> have);
    }
  }
  // The last 2 bits, padded on the right with three zero bits.
  if (have > 0) emit(bits << (5 - have));
  return out;
}

Result<store::Key> decode(std::string_view text) {
  std::array<uint8_t, kChars> values{};
  size_t count = 0;
  std::optional<Error> bad;
  each_typed_char(text, [&](char32_t cp, std::string_view raw) {
    int v = value_of(cp);
    if (v < 0) {
      std::string shown = cp < 0x80 ? std::string(1, static_cast<char>(cp)) : util::lossy_utf8(raw);
      bad = Error(fmt::format("that isn't a recovery key: it has \"{}\" in it", shown));
      return false;
    }
    // Surplus characters are counted but not stored, so the array isn't overrun and the message
    // below gives the true count.
    if (count < kChars) values[count] = static_cast<uint8_t>(v);
    ++count;
    return true;
  });
  if (bad) return fail(std::move(*bad));
  if (count != kChars) {
    return fail(Error(fmt::format("that isn't a whole recovery key: it has {} of its {} characters",
                                  count, kChars)));
  }

  std::array<uint8_t, kPayload> payload{};
  uint32_t bits = 0;
  int have = 0;
  size_t filled = 0;
  for (uint8_t v : values) {
    bits = (bits << 5) | v;
    have += 5;
    // At most 7 bits wait before 5 are added, so one byte per character is enough. The 3 bits left
    // at the end are the padding.
    if (have >= 8 && filled < kPayload) {
      have -= 8;
      payload[filled++] = static_cast<uint8_t>(bits >> have);
    }
  }
  store::Key key{};
  std::copy(payload.begin(), payload.begin() + 32, key.begin());
  auto check = check_of(key);
  if (check[0] != payload[32] || check[1] != payload[33]) {
    return fail(Error("that recovery key has a typo in it: check it against the one you saved"));
  }
  return key;
}

std::string file_text(std::string_view key_text, std::string_view vault) {
  return fmt::format(
      "Fernhold recovery key\r\n"
      "\r\n"
      "{}\r\n"
      "\r\n"
      "Vault: {}\r\n"
      "\r\n"
      "With it, a computer can join this vault, and the passphrase can be changed, when the\r\n"
      "passphrase is forgotten. Anyone who has it and the storage credentials can read every\r\n"
      "file in the vault: keep it somewhere safe, not only on the computers that sync.\r\n",
      key_text, vault);
}

}  // namespace fernhold::account::recovery
