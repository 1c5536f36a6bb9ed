/*
 * Checks how a master key is sealed under a passphrase and opened again, along with the related
 * sealing helpers for typed secrets and ready-made keys. A passphrase and salt go through `kek` to
 * give a key, `seal` uses that key to close the plain bytes together with a context, and the
 * result is kept as hex beside the Argon2 parameters. Opening repeats the derivation from the
 * stored parameters, so the tests alter one input at a time and compare the exact error.
 * `small_record` builds records by hand where the built-in cost would be slow or the content must
 * be wrong.
 */
#include "store/wrap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/format.h"
#include "testing/temp_dir.h"
#include "util/hex.h"

namespace fernhold::store {
namespace {

using util::as_bytes;
using util::Bytes;

// Used as the context bytes exactly as written: 32 characters are 32 bytes here, not 16 decoded
// from hex.
const std::string kVault = "0123456789abcdef0123456789abcdef";

Key master_key() {
  Key k;
  // Every byte differs, so a key that came back shifted or reordered would not compare equal.
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<uint8_t>(0xa0 + i);
  return k;
}

// A record as `wrap` would write it, but with cheap Argon2 parameters.
WrappedKey small_record(Bytes plain, std::string_view pass = "pass") {
  // These 16 characters are the raw salt; the record stores their hex, 32 digits. Keep the
  // derivation and the stored field on the same bytes, or no record would open.
  const std::string salt = "0011223344556677";
  // 8 KiB is the least Argon2 accepts for one lane.
  Key key = kek(as_bytes(pass), as_bytes(salt), 8, 1, 1).value();
  return WrappedKey{"argon2id",
                    8,
                    1,
                    1,
                    util::to_hex(as_bytes(salt)),
                    util::to_hex(seal(key, as_bytes(kVault), plain))};
}

Bytes master_bytes() {
  Key k = master_key();
  return {k.begin(), k.end()};
}

TEST(WrappedKey, WrapsUnderPassphraseWithBuiltInParameters) {
  // Two wraps of identical input, so that the comparisons below show that salt and ciphertext are
  // fresh each time.
  WrappedKey a = WrappedKey::wrap(master_key(), as_bytes("correct horse"), as_bytes(kVault));
  WrappedKey b = WrappedKey::wrap(master_key(), as_bytes("correct horse"), as_bytes(kVault));
  EXPECT_EQ(a.kdf, "argon2id");
  EXPECT_EQ(a.m_kib, 65536u);
  EXPECT_EQ(a.t, 3u);
  EXPECT_EQ(a.p, 1u);
  EXPECT_EQ(a.salt.size(), 32u);
  // Hex doubles the length: a 32-byte key plus 41 bytes of envelope is 73 bytes, or 146 digits.
  EXPECT_EQ(a.sealed.size(), 146u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.sealed, b.sealed);
  EXPECT_EQ(b.unwrap(as_bytes("correct horse"), as_bytes(kVault)).value(), master_key());

  std::string json = a.to_json();
  // Pins the exact text, including field order, indentation and the lack of a final newline.
  EXPECT_EQ(json,
            "{\n  \"kdf\": \"argon2id\",\n  \"m_kib\": 65536,\n  \"t\": 3,\n  \"p\": 1,\n"
            "  \"salt\": \"" +
                a.salt + "\",\n  \"sealed\": \"" + a.sealed + "\"\n}");
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 7);
  EXPECT_EQ(WrappedKey::from_json(json).value(), a);
}

TEST(WrappedKey, UnwrapFailures) {
  // Each case starts from a new record, so changes do not add up, and the passphrase and vault
  // stay right.
  auto with = [](auto change) {
    WrappedKey k = small_record(master_bytes());
    change(k);
    return k.unwrap(as_bytes("pass"), as_bytes(kVault));
  };
  // The unchanged record must open, or the failures below would prove nothing about their change.
  EXPECT_EQ(with([](WrappedKey&) {}).value(), master_key());

  struct Case {
    const char* what;
    std::function<void(WrappedKey&)> change;
    Error error;
  };
  // Malformed fields and refused costs are corrupt, while values that are usable but lead to a
  // failed opening read as a wrong passphrase. With `t` at 2 the derivation runs but gives another
  // key; 80 digits are 40 bytes, one short of the bare envelope.
  const Case cases[] = {
      {"kdf case", [](WrappedKey& k) { k.kdf = "Argon2id"; },
       Error::corrupt("unknown key derivation Argon2id")},
      {"odd salt", [](WrappedKey& k) { k.salt.pop_back(); },
       Error::corrupt("Odd number of digits")},
      {"salt char", [](WrappedKey& k) { k.salt[3] = 'x'; },
       Error::corrupt("Invalid character 'x' at position 3")},
      {"sealed char", [](WrappedKey& k) { k.sealed[0] = 'G'; },
       Error::corrupt("Invalid character 'G' at position 0")},
      {"4-byte salt", [](WrappedKey& k) { k.salt = "00112233"; },
       Error::corrupt("Salt is too short")},
      {"m_kib 4", [](WrappedKey& k) { k.m_kib = 4; }, Error::corrupt("Memory cost is too small")},
      {"8 KiB for 2 lanes", [](WrappedKey& k) { k.p = 2; },
       Error::corrupt("Memory cost is too small")},
      {"t 0", [](WrappedKey& k) { k.t = 0; }, Error::corrupt("Time cost is too small")},
      {"p 0", [](WrappedKey& k) { k.p = 0; }, Error::corrupt("Too few lanes")},
      // Above the maxima: refused before Argon2 runs (2^32 - 1 passes would
      // never end).
      {"t huge", [](WrappedKey& k) { k.t = 0xffffffff; },
       Error::corrupt("key derivation asks for 4294967295 passes, more than the 16 allowed")},
      {"t 17", [](WrappedKey& k) { k.t = 17; },
       Error::corrupt("key derivation asks for 17 passes, more than the 16 allowed")},
      {"m_kib above 2 GiB", [](WrappedKey& k) { k.m_kib = (2u << 20) + 1; },
       Error::corrupt(
           "key derivation asks for 2097153 KiB of memory, more than the 2097152 allowed")},
      {"p 65", [](WrappedKey& k) { k.p = 65; },
       Error::corrupt("key derivation asks for 65 lanes, more than the 64 allowed")},
      {"other parameters", [](WrappedKey& k) { k.t = 2; }, Error::wrong_passphrase()},
      {"truncated", [](WrappedKey& k) { k.sealed.resize(80); }, Error::wrong_passphrase()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with(c.change).error(), c.error) << c.what;

  WrappedKey good = small_record(master_bytes());
  EXPECT_EQ(good.unwrap(as_bytes("other"), as_bytes(kVault)).error(), Error::wrong_passphrase());
  // The vault is bound into the seal, so a record moved to another vault fails just as a wrong
  // passphrase does.
  EXPECT_EQ(good.unwrap(as_bytes("pass"), as_bytes("ffff")).error(), Error::wrong_passphrase());
  // Authentication succeeds here; only the length check after it can refuse the 31 bytes.
  EXPECT_EQ(small_record(Bytes(31, 7)).unwrap(as_bytes("pass"), as_bytes(kVault)).error(),
            Error::corrupt("master key has the wrong length"));
}

TEST(WrappedKey, MemoryThatCannotBeHadIsCorrupt) {
  // With the kernel told to promise any amount, the request would succeed and
  // then exhaust the machine; nothing to learn there.
  if (fernhold::testing::read_file("/proc/sys/vm/overcommit_memory").starts_with("1")) {
    GTEST_SKIP() << "memory overcommit is unlimited";
  }
  // A record never gets this far (it may ask for 2 GiB at most); the
  // derivation itself still fails cleanly.
  const Bytes salt(16, 1);
  EXPECT_EQ(kek(as_bytes("pass"), salt, 0xffffffff, 1, 1).error(),  // 4 TiB
            Error::corrupt("Memory allocation error"));
}

TEST(Kek, RefusesParametersArgon2Refuses) {
  const Bytes salt(16, 1);
  // 2^24 lanes is one above Argon2's limit. They need 2^27 KiB at 8 KiB each, so the huge memory
  // figure keeps the memory check from failing first.
  EXPECT_EQ(kek(as_bytes("pass"), salt, 0xffffffff, 1, 1u << 24).error(),
            Error::corrupt("Too many lanes"));
}

TEST(WrappedKey, StrictReader) {
  // Has no braces, so that each case can append its own fields or trailing text.
  const std::string base = R"("kdf":"argon2id","m_kib":8,"t":1,"p":1,"salt":"00","sealed":"11")";
  // Unknown fields are skipped, even nested ones. The one-byte salt passes too: its length is
  // judged when unwrapping, not when reading.
  EXPECT_TRUE(WrappedKey::from_json("{" + base + R"(,"note":{"x":[1]}})"));
  EXPECT_EQ(WrappedKey::from_json(R"({"kdf":"argon2id","m_kib":8,"t":1,"salt":"00","sealed":"11"})")
                .error()
                .to_string(),
            "missing field `p`");
  EXPECT_EQ(WrappedKey::from_json("{" + base + R"(,"t":2})").error().to_string(),
            "duplicate field `t`");
  EXPECT_FALSE(WrappedKey::from_json("{" + base + "}\n").value().kdf.empty());
  EXPECT_FALSE(WrappedKey::from_json("{" + base + "},"));
  // 4294967296 is 2^32, one more than 32 bits hold; it must be refused, not wrapped round to 0.
  EXPECT_FALSE(WrappedKey::from_json(R"({"kdf":"argon2id","m_kib":4294967296,"t":1,"p":1,)"
                                     R"("salt":"00","sealed":"11"})"));
}

TEST(SecretSealing, SaltedEnvelopeUnderTypedSecret) {
  Bytes sealed = seal_with_secret(as_bytes("AB12-CD34"), as_bytes("setup"), as_bytes("payload"));
  // The 16-byte salt travels with the 7-byte payload and the 41-byte envelope, so opening needs
  // only the secret and the context.
  ASSERT_EQ(sealed.size(), 16 + 7 + 41u);
  EXPECT_EQ(
      util::as_text(open_with_secret(as_bytes("AB12-CD34"), as_bytes("setup"), sealed).value()),
      "payload");
  // 15 bytes cannot even hold the salt. The 56 below leave 40 after it, one short of an envelope.
  EXPECT_EQ(open_with_secret(as_bytes("x"), {}, Bytes(15)).error(), Error::corrupt("too short"));
  // A salt but no complete envelope behind it.
  EXPECT_EQ(open_with_secret(as_bytes("x"), {}, Bytes(56)).error(), Error::wrong_passphrase());
}

TEST(KeySealing, PlainEnvelopeUnderCallersKey) {
  Key key = master_key();
  Bytes sealed = seal_with_key(key, as_bytes("secrets"), as_bytes("{}"));
  // No salt is stored, as the caller's key is used without derivation.
  EXPECT_EQ(sealed.size(), 2 + 41u);
  EXPECT_EQ(util::as_text(open_with_key(key, as_bytes("secrets"), sealed).value()), "{}");
  EXPECT_EQ(open_with_key(key, as_bytes("other"), sealed).error(),
            Error::corrupt("authentication failed: wrong key, or the object was altered"));
  // Unlike with a typed secret, an envelope one byte short is reported as truncated.
  EXPECT_EQ(open_with_key(key, {}, Bytes(40)).error(),
            Error::corrupt("sealed object is truncated or of an unknown version"));
}

}  // namespace
}  // namespace fernhold::store
