// Vaults that someone else controls: records and chunks that open under the
// vault's keys but hold what our writer never makes. Reading or restoring
// them fails as damage, costs bounded memory and time, and writes nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "store/catalog.h"
#include "store/hostile_vault.h"
#include "store/restore.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::kMiB;
using fernhold::testing::TempDir;
using testing::compressed_inner;
using testing::HostileVault;
using testing::zero_frame;

using testing::kDev;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test makes the match exact: a field whose name merely begins with `field` has
    // another character at that position and is passed over.
    if (line.starts_with(field) && line[field.size()] == ':') {
      // The number is followed by a unit of 1024 bytes; `stoull` skips the blanks before the
      // digits and stops at the unit, so "VmRSS:  2048 kB" gives 2097152.
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// How far this process's resident memory rose above what it was when made.
class PeakGrowth {
 public:
  PeakGrowth() {
    // Resets the peak to the present size.
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = status_bytes("VmRSS");
    // If the reset did not take, the high-water mark still holds an earlier, larger peak and
    // growth counted from `base_` would blame the code under test for it. One MiB of slack covers
    // what the process gains between the two reads.
    usable_ = status_bytes("VmHWM") <= base_ + kMiB;
  }
  // Whether the peak could be reset; without it nothing can be measured.
  bool usable() const { return usable_; }
  uint64_t bytes() const { return status_bytes("VmHWM") - base_; }

 private:
  uint64_t base_ = 0;
  bool usable_ = false;
};

// Nothing raises the local stop signal, so a restore run through here ends by its own result or
// error, not by being interrupted.
Result<restore::Restored> restore_into(const HostileVault& v, const Catalog& c,
                                       std::vector<FileVersion> versions, const fs::path& dest) {
  util::StopSignal stop;
  return restore::restore_until(*v.repo, c, std::move(versions), dest, false, nullptr, stop);
}

TEST(Hostile, AChunkInflatingPastTheLargestChunkIsDamageAndCostsLittleMemory) {
  HostileVault v;
  // Spelled out as a literal so that a change to the limit shows up here: 8388608 is 8 MiB.
  const std::string limit = "decompresses to more than the limit of 8388608 bytes";
  struct Case {
    const char* what;
    util::Bytes frame;
  };
  // The frames themselves stay small. 4 GiB of zeros is 32768 blocks of 128 KiB at 4 bytes each,
  // about 128 KiB of input. The cases differ in what the header admits: no size, a false one, or
  // the true one.
  const Case cases[] = {
      {"inflates to 4 GiB, size unknown", zero_frame(4 * kGiB)},
      {"claims 1 GiB in its header, holds a byte", zero_frame(1, kGiB - 2)},
      {"declares the 4 GiB it holds", zero_frame(4 * kGiB, 4 * kGiB)},
      {"one byte more than the largest chunk", zero_frame(format::kMaxChunkSize + 1)},
  };
  // Each label doubles as path and content, which gives every bomb its own chunk id. The size and
  // hash in the version are those of the label, not of the zeros.
  std::vector<FileVersion> bombs;
  for (const Case& c : cases)
    bombs.push_back(v.with_inner(kDev, c.what, compressed_inner(c.frame), c.what));
  // Exactly the largest chunk still opens.
  const std::string largest(format::kMaxChunkSize, '\0');
  // Here the content passed in really is what the frame inflates to, so id, size and hash all
  // agree and only the limit could stop the read.
  FileVersion fits =
      v.with_inner(kDev, "largest", compressed_inner(zero_frame(largest.size())), largest);
  Catalog c = v.repo->catalog().value();
  auto read = Fetcher(*v.repo, c, std::span(&fits, 1)).read(fits);
  ASSERT_OK(read);
  EXPECT_EQ(read->size(), largest.size());

  for (const FileVersion& bomb : bombs) {
    SCOPED_TRACE(bomb.path);
    TempDir out;
    // Made just before the restore, so that the vault, the frames and the catalog already count
    // towards the base.
    PeakGrowth peak;
    auto r = restore_into(v, c, {bomb}, out.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::corrupt(fmt::format("chunk {}: {}", bomb.chunks[0], limit)));
    if (peak.usable()) {
      // Leaves room for a full 8 MiB chunk and working buffers, yet is far below the 1 GiB and 4
      // GiB that trusting the header or the stream would take.
      EXPECT_LT(peak.bytes(), 64 * kMiB);
    }
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

TEST(Hostile, ARecordInflatingPastTheRecordLimitIsDamageAndCostsBoundedMemory) {
  HostileVault v;
  const std::string key = layout::journal_key(kDev, 1);
  struct Case {
    const char* what;
    util::Bytes frame;
    uint64_t most;  // memory the attempt may take
  };
  // A false size in the header can be refused before anything is inflated, hence the much tighter
  // bound on the second case. The first frame takes 524288 blocks, about 2 MiB of input.
  const Case cases[] = {
      // Filled up to the limit before the overrun shows, and no further.
      {"inflates to 64 GiB, size unknown", zero_frame(64 * kGiB), kGiB},
      {"claims 2 GiB in its header", zero_frame(1, 2 * kGiB), 64 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is sealed with its own key name as associated data, so it must be placed under
    // that same name to open.
    v.place_compressed(key, c.frame);
    PeakGrowth peak;
    auto r = v.repo->catalog();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              Error::corrupt(fmt::format("{}: decompresses to more than the limit of {} bytes", key,
                                         format::kMaxRecordSize)));
    if (peak.usable()) {
      EXPECT_LT(peak.bytes(), c.most);
    }
  }
}

TEST(Hostile, KeyDerivationCostsAboveTheMaximaAreRefusedBeforeArgon2Runs) {
  HostileVault v;
  // 2^32 - 1 passes would keep Argon2 busy for ever.
  v.rewrap("pass", [](WrappedKey& k) { k.t = 0xffffffff; });
  EXPECT_EQ(Repo::open(v.backend(), "pass").error(),
            Error::corrupt("key derivation asks for 4294967295 passes, more than the 16 allowed"));
  // `rewrap` starts from a fresh cheap wrapping each time, so the pass count is back in range and
  // only the memory, just under 4 TiB, is too large.
  v.rewrap("pass", [](WrappedKey& k) { k.m_kib = 0xffffffff; });
  EXPECT_TRUE(Repo::open(v.backend(), "pass").error().is(Error::Kind::Corrupt));
  // The control: with its parameters untouched the same wrapping opens, so the refusals above come
  // from the parameters alone.
  v.rewrap("pass", [](WrappedKey&) {});
  EXPECT_OK(Repo::open(v.backend(), "pass"));
}

TEST(Hostile, AVersionWhoseChunksDoNotAddUpToItsSizeIsRefused) {
  HostileVault v;
  struct Case {
    uint64_t size;
    std::string error;
  };
  // One size on each side of the 6 bytes in "six by": with 2 the chunks overshoot, with 2^62 they
  // run out early.
  const Case cases[] = {
      {2, "p: its chunks hold more than the 2 bytes its record declares"},
      {uint64_t{1} << 62,
       "p: its chunks hold 6 bytes, not the 4611686018427387904 its record "
       "declares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    FileVersion f = v.version(kDev, "p", "six by");
    // Changed only after `version` has built the chunks and hash from the real content, which
    // leaves the size as the one false field.
    f.size = c.size;
    v.upload(kDev, {f});
    Catalog cat = v.repo->catalog().value();
    EXPECT_EQ(Fetcher(*v.repo, cat, std::span(&f, 1)).read(f).error(), Error::corrupt(c.error));
    TempDir out;
    auto r = restore_into(v, cat, {f}, out.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::corrupt(c.error));
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

TEST(Hostile, ADamagedKeyCheckOrVaultIdIsDamageNotAWrongPassphrase) {
  HostileVault v;
  const std::string check = fernhold::testing::read_file(v.dir / layout::kKeyCheck);
  auto open_with_check = [&](util::ByteView bytes) {
    v.place_bytes(layout::kKeyCheck, bytes);
    return Repo::open_with_key(v.backend(), MasterKey(testing::test_key(0x11)));
  };
  const std::string aad = layout::key_check_aad(v.repo->repo_id());
  // Three kinds of damage: cut short, a changed first byte, and an envelope sealed correctly under
  // the right key and associated data whose plaintext is not a zstd frame.
  util::Bytes short_check = util::to_bytes(check.substr(0, 40));
  util::Bytes version2 = util::to_bytes(check);
  version2[0] = 0x02;
  util::Bytes not_zstd = seal(v.repo->keys().meta_key(), util::as_bytes(aad), util::as_bytes("x"));
  for (const util::Bytes& damaged : {short_check, version2, not_zstd}) {
    auto r = open_with_check(damaged);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::Corrupt)) << r.error().debug();
    EXPECT_TRUE(r.error().payload().starts_with("keys/check: ")) << r.error().debug();
  }
  // Altered past the envelope's header, it cannot be told from a wrong key.
  util::Bytes altered = util::to_bytes(check);
  altered.back() ^= 1;
  EXPECT_EQ(open_with_check(altered).error(), Error::wrong_passphrase());
  // Puts the intact check back, so the config cases below start from a vault that opens.
  ASSERT_OK(open_with_check(util::as_bytes(check)));

  // An id of another form than vaults are made with.
  const std::string config = fernhold::testing::read_file(v.dir / layout::kConfig);
  const std::string& id = v.repo->repo_id();
  for (std::string bad : {id.substr(1), id + "0", "X" + id.substr(1), std::string("")}) {
    // Each case edits a fresh copy of the original config, so the id is there to be found and
    // damage does not pile up.
    std::string text = config;
    text.replace(text.find(id), id.size(), bad);
    v.place_bytes(layout::kConfig, util::as_bytes(text));
    auto r = Repo::open(v.backend(), "pass");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(Error::Kind::Corrupt)) << r.error().debug();
    // The wrapping takes the repo id as an input too; the prefix shows that the id's form was
    // refused, not that unwrapping failed.
    EXPECT_TRUE(r.error().payload().starts_with("config.json: repo_id ")) << r.error().debug();
  }
}

}  // namespace
}  // namespace fernhold::store
