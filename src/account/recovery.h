#pragma once

// The recovery key: a vault's master key written as text a person can copy
// by hand, with a 16-bit check that catches typing mistakes. Pure
// computation.

#include <string>
#include <string_view>

#include "account/error.h"
#include "store/crypto.h"

namespace fernhold::account::recovery {

// Crockford's base 32: no I, L, O or U.
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Characters of a key, without the dashes.
inline constexpr size_t kChars = 55;

// 55 characters in 11 groups of 5 joined by "-": the key and the first two
// bytes of its BLAKE3 hash, most significant bit first.
std::string encode(const store::Key& key);

// Forgiving: white space and "-" anywhere are skipped, small letters count
// as capitals, O as 0, I and L as 1. Fails on a character outside the
// alphabet (at once), on a count other than 55, and on a check mismatch.
[[nodiscard]] Result<store::Key> decode(std::string_view text);

// The text of a saved recovery key file, every line ending in CR LF.
std::string file_text(std::string_view key_text, std::string_view vault);

}  // namespace fernhold::account::recovery
