// Compaction and cleanup, run again and again on a vault that several
// devices keep changing, never lose what a restore needs: every current
// version and every version superseded within the undo window restores byte
// for byte after every round, also when any one storage call of a round
// fails, and a later round finishes what the failed one left undone.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/catalog.h"
#include "store/faulty_backend.h"
#include "store/gc.h"
#include "store/gc_fixture.h"
#include "store/layout.h"
#include "store/restore.h"
#include "store/vv.h"
#include "testing/expected.h"
#include "testing/temp_dir.h"
#include "util/blake3.h"
#include "util/hex.h"

namespace fernhold::store {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::memory_temp_parent;
using fernhold::testing::pseudo_random;
using fernhold::testing::TempDir;
using std::chrono::hours;
using std::chrono::seconds;
using testing::Call;
using testing::Match;
using testing::Sealed;

const std::vector<std::string> kDevices = {"a000000000000001", "b000000000000002",
                                           "c000000000000003"};
const std::string& kCleaner = kDevices[0];  // the smallest id is elected
constexpr uint64_t kSeed = 37;
constexpr int kSteps = 12;
constexpr int kPaths = 8;

gc::Policy policy() {
  gc::Policy p;
  // Windows a few times shorter than the engine's, in the same proportion:
  // versions stay restorable well past a condemned pack's grace period.
  p.undo_override = hours(24);
  p.orphan_grace = hours(6);
  // Small packs, so that some are worth repacking and the budget binds.
  p.repack_min_dead = 150;
  p.repack_max = 600;
  return p;
}

// Everything the devices ever recorded: what restores are checked against.
struct Truth {
  std::vector<FileVersion> versions;
  const std::map<std::string, std::string>* contents = nullptr;  // hash -> content
};

// One vault folder as the devices' maintenance threads see it, through a
// back end that can be told to fail: a copy of `from`, or `from` itself.
struct Vault {
  Vault(const fs::path& from, gc::FirstSeen first_seen, bool copy = true)
      : seen(std::move(first_seen)) {
    if (copy) {
      own = std::make_unique<TempDir>(memory_temp_parent());
      fs::copy(from, own->path(), fs::copy_options::recursive);
    }
    root = copy ? own->path() : from;
    local = std::make_shared<Local>(root);
    faults = std::make_shared<testing::FaultyBackend>(local);
    repo = Repo::open_with_key(std::make_unique<testing::RecordingBackend>(faults, rec),
                               MasterKey(testing::test_key(0x11)))
               .value();
    rec->clear();
  }

  std::unique_ptr<TempDir> own;
  fs::path root;
  std::shared_ptr<Local> local;
  std::shared_ptr<testing::FaultyBackend> faults;
  std::shared_ptr<testing::Recording> rec = std::make_shared<testing::Recording>();
  RepoPtr repo;
  gc::FirstSeen seen;  // the cleaner's
};

struct Tally {
  uint64_t folds = 0, condemned = 0, deleted = 0, revived = 0, repacked = 0, failed = 0;
  bool first_folded = false;  // the first device folded its journal
};

// What the maintenance threads do at `now`: every device folds its journal,
// then the cleaner cleans up. The rescued chunks, or nothing when cleanup
// failed.
std::optional<gc::Rescued> gc_round(Vault& v, int64_t now, Tally& tally) {
  for (const std::string& device : kDevices) {
    auto folded = gc::compact(*v.repo, device, 1, policy().undo_override, now);
    if (!folded) ++tally.failed;
    if (folded && *folded) {
      ++tally.folds;
      tally.first_folded |= device == kDevices[0];
    }
  }
  auto r = gc::collect(*v.repo, kCleaner, policy(), v.seen, now);
  if (!r) {
    ++tally.failed;
    return std::nullopt;
  }
  tally.condemned += r->condemned;
  tally.deleted += r->deleted;
  tally.revived += r->revived;
  tally.repacked += r->rescued.size();
  return std::move(r->rescued);
}

// The cleaner's writer appends the rescued envelopes to a pack of its own
// and commits it; the name follows from the chunks, so that runs that
// rescue the same chunks store the same pack.
void reupload(const Vault& v, const gc::Rescued& rescued, int64_t now) {
  if (rescued.empty()) return;
  util::Bytes ids;
  for (const auto& [id, sealed] : rescued)
    ids.insert(ids.end(), id.bytes.begin(), id.bytes.end());
  auto digest = util::blake3::hash(ids);
  const std::string name = util::to_hex(std::span(digest).first(16));
  testing::place_job(v.root, v.repo->keys(), kCleaner, {}, rescued, name, now, false);
}

void full_round(Vault& v, int64_t now, Tally& tally) {
  auto rescued = gc_round(v, now, tally);
  v.faults->clear();
  if (rescued) reupload(v, *rescued, now);
}

// Every current version and every version superseded within the undo
// window at `now`, as the devices recorded them, restores byte for byte
// through `real`, the vault's catalogue; so does every version that `real`
// lists in its trash.
void expect_restorable(const Repo& repo, const Catalog& real, const Truth& truth, int64_t now,
                       const fs::path* restore_into = nullptr) {
  // The oracle knows every version ever recorded and places every chunk, so
  // its trash is what must stay restorable.
  Snapshot all;
  all.files = truth.versions;
  IndexSegment everywhere{"oracle", 0, {}, 0};
  for (const FileVersion& v : truth.versions) {
    for (const ChunkId& id : v.chunks)
      everywhere.entries.push_back({id, 0, 0});
  }
  all.index.emplace_back("index/oracle", std::move(everywhere));
  Catalog oracle = Catalog::from_snapshot(std::move(all)).first;

  std::map<std::string_view, std::string_view> want, got;
  for (const auto& [path, v] : oracle.current())
    want[path] = v->hash;
  for (const auto& [path, v] : real.current())
    got[path] = v->hash;
  EXPECT_EQ(got, want);

  std::vector<FileVersion> needed;
  for (const auto& [path, v] : oracle.current())
    needed.push_back(*v);
  const int64_t since = gc::window_start(now, *policy().undo_override);
  for (const Trashed& t : oracle.trash(since))
    needed.push_back(*t.version);
  for (const Trashed& t : real.trash(since))
    needed.push_back(*t.version);
  Fetcher fetch(repo, real, needed);
  for (const FileVersion& v : needed) {
    auto bytes = fetch.read(v);
    ASSERT_OK(bytes);
    EXPECT_EQ(util::as_text(*bytes), truth.contents->at(v.hash)) << v.path;
  }

  if (!restore_into) return;
  std::vector<FileVersion> current;
  for (const auto& [path, v] : real.current())
    current.push_back(*v);
  util::StopSignal stop;
  auto restored = restore::restore_until(repo, real, current, *restore_into, true, nullptr, stop);
  ASSERT_OK(restored);
  EXPECT_EQ(restored->files, current.size());
  for (const FileVersion& v : current) {
    EXPECT_EQ(fernhold::testing::read_file(*restore_into / v.path), truth.contents->at(v.hash))
        << v.path;
  }
}

// What finished compaction and cleanup leave: each journal folded into one
// checkpoint, a pack object for every indexed pack and none besides, markers
// only for indexed packs, and a first-seen time for every marker.
void expect_finished(const Vault& v, const Catalog& real) {
  for (const std::string& device : kDevices) {
    std::vector<std::string> keys = v.local->list(layout::journal_prefix(device)).value();
    EXPECT_TRUE(keys.size() == 1 && layout::is_checkpoint(keys[0])) << device;
  }
  std::set<std::string> indexed, stored, marked, seen;
  for (const auto& [name, pack] : real.packs())
    indexed.insert(name);
  const std::vector<std::string> packs = v.local->list("packs/").value();
  for (const std::string& key : packs)
    stored.insert(key.substr(key.rfind('/') + 1));
  const std::vector<std::string> markers = v.repo->condemned().value();
  marked.insert(markers.begin(), markers.end());
  for (const auto& [name, at] : v.seen)
    seen.insert(name);
  EXPECT_EQ(stored, indexed);
  EXPECT_TRUE(std::ranges::includes(indexed, marked));
  EXPECT_EQ(seen, marked);
}

// The next pass of every device's maintenance, at the same time and after
// one more commit of every device, so that every journal has something to
// fold.
void next_pass(Vault& v, int64_t now, Tally& tally) {
  for (const std::string& device : kDevices)
    testing::place_job(v.root, v.repo->keys(), device, {}, {}, "", now);
  full_round(v, now, tally);
}

struct Sim : testing::GcVault {
  Sim() : GcVault(memory_temp_parent()) {
    for (int i = 0; i < 24; ++i)
      pool.push_back(pseudo_random(testing::kPiece, 1000 + i));
  }

  uint64_t pick(uint64_t n) { return rng() % n; }

  std::string new_content() {
    std::string c;
    for (uint64_t k = pick(4); k > 0; --k)
      c += pool[pick(pool.size())];
    // Most contents also have a chunk of their own.
    return c + pseudo_random(20 + pick(100), rng());
  }

  // Chunks a writer may rely on at the start of a step: those in packs
  // without a marker.
  std::unordered_set<ChunkId> usable() {
    Catalog c = repo->chunk_catalog().value();
    std::vector<std::string> listed = repo->condemned().value();
    std::set<std::string, std::less<>> condemned(listed.begin(), listed.end());
    std::unordered_set<ChunkId> out;
    for (const auto& [id, at] : c.chunks()) {
      if (!condemned.contains(at.pack)) out.insert(id);
    }
    return out;
  }

  // Each device commits a few jobs. Devices start from what they all knew
  // at the step's start, so edits of one path in one step are concurrent.
  // Their writers rely on chunks by the view taken before this step's
  // cleanup, as a writer that listed the markers just before they were
  // written does.
  void edit(const std::unordered_set<ChunkId>& view) {
    const std::map<std::string, VersionVector> start = known;
    for (const std::string& device : kDevices) {
      std::map<std::string, VersionVector> seen_here = start;
      std::unordered_set<ChunkId> own;
      for (uint64_t jobs = pick(3); jobs > 0; --jobs) {
        clock.advance(seconds(1));
        std::vector<FileVersion> files;
        Sealed chunks;
        for (uint64_t edits = 1 + pick(3); edits > 0; --edits) {
          std::string path = fmt::format("src/f{}", pick(kPaths));
          VersionVector vv = vv::bump(seen_here[path], device, 0);
          seen_here[path] = vv;
          known[path] = vv::merge(known[path], vv);
          const uint64_t roll = pick(10);
          std::vector<std::string>& past = pasts[path];
          FileVersion f;
          if (roll < 2 && present[path]) {
            f = deletion(device, path, vv);
          } else {
            std::string content =
                roll < 4 && !past.empty() ? past[pick(past.size())] : new_content();
            f = version(device, path, content, vv);
            past.push_back(content);
            Sealed sealed;
            seal(content, sealed);
            for (auto& [id, bytes] : sealed) {
              if (!view.contains(id) && own.insert(id).second) chunks.emplace_back(id, bytes);
            }
          }
          present[path] = !f.deleted;
          truth.push_back(f);
          files.push_back(std::move(f));
        }
        commit(device, files, chunks);
      }
    }
  }

  Truth truth_now() const { return Truth{truth, &contents}; }

  std::mt19937_64 rng{kSeed};
  std::vector<std::string> pool;                          // pieces that contents share
  std::vector<FileVersion> truth;                         // every version recorded
  std::map<std::string, VersionVector> known;             // path -> every vector merged
  std::map<std::string, bool> present;                    // path -> not deleted last
  std::map<std::string, std::vector<std::string>> pasts;  // path -> its contents
  gc::FirstSeen seen;
  Tally tally;
};

// The calls of a round worth failing, each with its number among the calls
// of its operation on its key: the n-th such call is the same call in every
// run, whichever thread of a parallel read makes it. Of the reads of one
// parallel batch, which all end the operation alike, only the one of the
// smallest key.
std::vector<std::pair<Call, uint64_t>> fault_points(const std::vector<Call>& calls) {
  std::vector<std::pair<Call, uint64_t>> out;
  std::map<std::pair<std::string, std::string>, uint64_t> count;
  const std::thread::id main = std::this_thread::get_id();
  std::optional<std::pair<Call, uint64_t>> batch;  // smallest read of the batch so far
  for (const Call& c : calls) {
    const uint64_t nth = ++count[{c.op, c.key}];
    // Every device folds its journal alike: the first device's calls stand
    // for the others'.
    if (c.key.starts_with(layout::kJournal) && c.key != layout::kJournal &&
        !c.key.starts_with(layout::journal_prefix(kDevices[0]))) {
      continue;
    }
    if (c.thread_id != main) {
      if (!batch || c.key < batch->first.key) batch = {c, nth};
      continue;
    }
    if (batch) out.push_back(*std::exchange(batch, std::nullopt));
    out.emplace_back(c, nth);
  }
  if (batch) out.push_back(*batch);
  return out;
}

// Fails each storage call of the round whose `calls` were recorded, on the
// vault `before` it and with the cleaner's map `seen` as it was then, before
// the call is done (and writes also after it was done), each time on a fresh
// copy. Nothing needed is lost, and later passes finish the work.
void fail_each_call(const fs::path& before, const gc::FirstSeen& seen,
                    const std::vector<Call>& calls, const Truth& truth, int64_t now, Tally& tally) {
  for (const auto& [c, nth] : fault_points(calls)) {
    // A read or listing that fails after it was done changed nothing more
    // than one that failed before.
    const bool writes = c.op == "put" || c.op == "remove";
    for (bool after : {false, true}) {
      if (after && !writes) continue;
      SCOPED_TRACE(fmt::format("{} {} #{} {}", c.op, c.key, nth, after ? "after" : "before"));
      Vault v(before, seen);
      Match m{c.op, c.key, nth, 1};
      if (after) {
        v.faults->fail_after(m);
      } else {
        v.faults->fail(m);
      }
      full_round(v, now, tally);
      auto real = v.repo->catalog();
      ASSERT_OK(real);
      expect_restorable(*v.repo, *real, truth, now);
      next_pass(v, now, tally);
      real = v.repo->catalog();
      ASSERT_OK(real);
      expect_restorable(*v.repo, *real, truth, now);
      expect_finished(v, *real);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(GcProperty, RestoresSurviveRoundsOfCompactionAndCleanupAndAnyFailedCall) {
  Sim s;
  // Steps of an hour up to past the undo window, so that every window
  // (pack age, grace, undo) is crossed many times.
  const util::Millis advances[] = {hours(1), hours(5), hours(13), hours(26)};
  bool faulted = false;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    const int64_t now = s.clock.now_ms();
    const std::unordered_set<ChunkId> view = s.usable();
    const Vault before(s.dir.path(), s.seen);

    Vault main(s.dir.path(), s.seen, false);
    Tally round;
    full_round(main, now, round);
    s.seen = main.seen;
    {
      auto real = s.repo->catalog();
      ASSERT_OK(real);
      TempDir restored(memory_temp_parent());
      fs::path into = restored.path();
      expect_restorable(*s.repo, *real, s.truth_now(), now, &into);
      if (HasFailure()) return;
    }

    // The first round that does every kind of work is done again with each
    // of its storage calls failing.
    if (!faulted && round.first_folded && round.condemned > 0 && round.deleted > 0 &&
        round.revived > 0 && round.repacked > 0) {
      faulted = true;
      fail_each_call(before.root, before.seen, main.rec->calls(), s.truth_now(), now, s.tally);
      if (HasFailure()) return;
    }
    s.tally.folds += round.folds;
    s.tally.condemned += round.condemned;
    s.tally.deleted += round.deleted;
    s.tally.revived += round.revived;
    s.tally.repacked += round.repacked;

    s.edit(view);
    auto real = s.repo->catalog();
    ASSERT_OK(real);
    expect_restorable(*s.repo, *real, s.truth_now(), s.clock.now_ms());
    if (HasFailure()) return;
    s.clock.advance(advances[s.pick(std::size(advances))]);
  }
  // The run went through every kind of work.

  EXPECT_GT(s.tally.folds, 0u);
  EXPECT_GT(s.tally.condemned, 0u);
  EXPECT_GT(s.tally.deleted, 0u);
  EXPECT_GT(s.tally.revived, 0u);
  EXPECT_GT(s.tally.repacked, 0u);
  EXPECT_GT(s.tally.failed, 0u);
}

}  // namespace
}  // namespace fernhold::store
