/*
 * Compares the BLAKE3 functions with the b3sum command in plain, keyed and key-derivation mode,
 * then with themselves when the input arrives in pieces, and last with a fixed digest for empty
 * input. For the first comparison, the fixture writes each input to its temporary folder, runs
 * b3sum through the shell and sets its hex output beside to_hex of the digest, so that test needs
 * the tool on the PATH.
 */
#include "util/blake3.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/hex.h"

namespace fernhold::util::blake3 {
namespace {

using fernhold::testing::pseudo_random;
using fernhold::testing::run;
using fernhold::testing::TempDir;
using fernhold::testing::write_file;

// The span borrows the string's storage, so the string must outlive every use of the result.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sizes around the chunk (1 KiB) and SIMD batch boundaries, so the compiled
// assembly paths are compared with the reference tool.
const size_t kSizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 4097, 16 * 1024 + 3,
                         64 * 1024, 1024 * 1024 + 7};

class Blake3VsB3sum : public ::testing::Test {
 protected:
  std::string b3sum(const std::string& flags, const std::string& file,
                    const std::string& key_file = "") {
    std::string cmd = "b3sum --no-names " + flags + " '" + file + "'";
    // With --keyed the tool reads the raw 32 key bytes from standard input, which leaves the data
    // to come from the named file.
    if (!key_file.empty()) cmd += " < '" + key_file + "'";
    auto r = run(cmd);
    // A missing b3sum makes the shell exit with 127, which fails here and prints the command.
    EXPECT_EQ(r.status, 0) << cmd;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }
  TempDir dir_;
};

TEST_F(Blake3VsB3sum, PlainKeyedAndDeriveKeyAgree) {
  Key key;
  std::string key_bytes = pseudo_random(32, 99);
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  write_file(dir_ / "key", key_bytes);
  const std::string context = "Fernhold test context 2026";

  for (size_t size : kSizes) {
    std::string data = pseudo_random(size, size + 1);
    auto file = (dir_ / "input").string();
    write_file(file, data);
    EXPECT_EQ(to_hex(hash(bytes(data))), b3sum("", file)) << size;
    EXPECT_EQ(to_hex(keyed_hash(key, bytes(data))), b3sum("--keyed", file, (dir_ / "key").string()))
        << size;
    EXPECT_EQ(to_hex(derive_key(context, bytes(data))), b3sum("--derive-key '" + context + "'", file))
        << size;
  }
}

TEST(Blake3, StreamingEqualsOneShotForAnySplit) {
  std::string data = pseudo_random(200 * 1024 + 17, 5);
  Digest whole = hash(bytes(data));
  for (size_t piece : {1u, 7u, 1000u, 4096u, 65537u}) {
    Hasher h;
    // substr clamps the last piece: 204817 bytes in pieces of 65537 make three full updates and
    // one of 8206.
    for (size_t off = 0; off < data.size(); off += piece) {
      h.update(std::string_view(data).substr(off, piece));
    }
    EXPECT_EQ(h.finalize(), whole) << piece;
  }
}

TEST(Blake3, KnownAnswerForEmptyInput) {
  EXPECT_EQ(to_hex(hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace fernhold::util::blake3
