/*
 * Exercises a storage back end through the Backend interface alone, so one body of tests serves
 * each store that instantiates the suite. The fixture builds a fresh store before a test runs,
 * which lets the tests reuse keys and expect exact listings whatever order they run in. A test
 * puts objects, then compares reads and complete listings with values worked out locally. The last
 * two tests also write from several threads, which only count failures; the main thread asserts on
 * the counts after joining them.
 */
#include "store/backend_conformance.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testing/expected.h"
#include "testing/temp_dir.h"
#include "util/bytes.h"

namespace fernhold::store::testing {

std::string backend_case_name(const ::testing::TestParamInfo<BackendCase>& info) {
  return info.param.name;
}

namespace {

using KeyList = std::vector<std::string>;
using util::to_bytes;

// The value of a result that must have succeeded, or a failed assertion.
template <class T>
T value_of(Result<T> r, std::string_view what) {
  // EXPECT rather than ASSERT, since a fatal assertion cannot return a value. The caller goes on
  // with T{}, and the test still fails when an empty value happens to be what it expected.
  EXPECT_TRUE(r) << what << ": " << (r ? "" : r.error().debug());
  return r ? std::move(*r) : T{};
}

// Zero padding makes byte order agree with numeric order: unpadded, "10" would sort before "9".
// Twenty digits hold the largest uint64_t, 18446744073709551615.
std::string seq_key(std::string_view prefix, uint64_t n) {
  return fmt::format("{}{:020}", prefix, n);
}

void put_all(Backend& store, const KeyList& keys) {
  for (const auto& k : keys)
    ASSERT_OK(store.put(k, to_bytes("content of " + k)));
}

TEST_P(BackendConformance, PutStoresWholeObjectsAndReplacesThem) {
  std::string binary;
  // Runs through the 256 byte values twice, so a store that treats content as text, stopping at
  // NUL or translating newlines, is caught.
  for (int i = 0; i < 512; ++i)
    binary.push_back(static_cast<char>(i));
  ASSERT_OK(store().put("packs/ab/abcdef", to_bytes(binary)));
  // An empty object must stay distinct from a missing key: get succeeds with no bytes and exists
  // is true.
  ASSERT_OK(store().put("empty", {}));
  ASSERT_OK(store().put("config.json", to_bytes("a first, longer version")));
  // Shorter than the value it replaces, so overwriting without truncating would show up as
  // "secondt, longer version".
  ASSERT_OK(store().put("config.json", to_bytes("second")));

  EXPECT_EQ(value_of(store().get("packs/ab/abcdef"), "get"), to_bytes(binary));
  EXPECT_EQ(value_of(store().get("empty"), "get"), Bytes{});
  EXPECT_EQ(value_of(store().get("config.json"), "get"), to_bytes("second"));
  EXPECT_TRUE(value_of(store().exists("config.json"), "exists"));
  EXPECT_TRUE(value_of(store().exists("empty"), "exists"));
  EXPECT_EQ(value_of(store().list(""), "list"),
            (KeyList{"config.json", "empty", "packs/ab/abcdef"}));
}

TEST_P(BackendConformance, MissingKeyIsNotFoundCarryingTheKey) {
  const std::string key = seq_key("journal/0a1b2c3d4e5f6a7b/", 42);
  // The neighbour makes the folder exist, so the error has to come from the missing key and not
  // from a missing folder.
  ASSERT_OK(store().put(seq_key("journal/0a1b2c3d4e5f6a7b/", 41), to_bytes("neighbour")));

  auto got = store().get(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Error::not_found(key)) << got.error().debug();
  auto range = store().get_range(key, 0, 1);
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error(), Error::not_found(key)) << range.error().debug();
  EXPECT_FALSE(value_of(store().exists(key), "exists"));
  // Removing what is not there succeeds, which lets callers repeat a remove. The second key has no
  // folder either.
  ASSERT_OK(store().remove(key));
  ASSERT_OK(store().remove("never/written/anywhere"));
}

TEST_P(BackendConformance, RemoveDeletesOnlyItsKey) {
  put_all(store(), {"gc/condemned/a", "gc/condemned/b"});
  ASSERT_OK(store().remove("gc/condemned/a"));
  EXPECT_FALSE(value_of(store().exists("gc/condemned/a"), "exists"));
  EXPECT_EQ(store().get("gc/condemned/a").error().kind(), Error::Kind::NotFound);
  EXPECT_EQ(value_of(store().list("gc/"), "list"), KeyList{"gc/condemned/b"});
  ASSERT_OK(store().remove("gc/condemned/a"));  // again: nothing there
}

TEST_P(BackendConformance, RangesReadExactlyTheirSpan) {
  const std::string object = fernhold::testing::pseudo_random(100, 7);
  ASSERT_OK(store().put("packs/00/pack", to_bytes(object)));
  struct Span {
    uint64_t offset, len;
  };
  // These spans lie within the 100 bytes. 90+10 and 99+1 end exactly at the last byte, where an
  // end offset that is off by one would show.
  for (Span s : {Span{0, 10}, Span{90, 10}, Span{99, 1}, Span{0, 100}, Span{42, 17}}) {
    EXPECT_EQ(value_of(store().get_range("packs/00/pack", s.offset, s.len), "get_range"),
              to_bytes(object.substr(s.offset, s.len)))
        << s.offset << "+" << s.len;
  }
  // Past the end a store may fail or pass on what exists, but never claim
  // the bytes it does not have.
  for (Span s : {Span{95, 10}, Span{100, 1}, Span{500, 10}}) {
    auto r = store().get_range("packs/00/pack", s.offset, s.len);
    if (!r) continue;
    ASSERT_LT(r->size(), s.len) << s.offset << "+" << s.len;
    // substr throws when the start is beyond the end, hence the clamp. For 500+10 the start
    // becomes 100 and only an empty answer matches; for 95+10 at most the 5 existing bytes do.
    uint64_t start = std::min<uint64_t>(s.offset, object.size());
    EXPECT_EQ(*r, to_bytes(object.substr(start, r->size())));
  }
}

TEST_P(BackendConformance, ListTakesAPlainTextPrefix) {
  const KeyList keys = {
      "config.json",
      "keys/master.json",
      seq_key("journal/0a1b/", 1),
      seq_key("journal/0a1b/", 2),
      seq_key("journal/0a1bff/", 1),
      seq_key("journal/0a1c/", 1),
      "packs/ab/ab01",
  };
  put_all(store(), keys);

  EXPECT_EQ(value_of(store().list(""), "list"), (KeyList{
                                                    "config.json",
                                                    seq_key("journal/0a1b/", 1),
                                                    seq_key("journal/0a1b/", 2),
                                                    seq_key("journal/0a1bff/", 1),
                                                    seq_key("journal/0a1c/", 1),
                                                    "keys/master.json",
                                                    "packs/ab/ab01",
                                                }));
  EXPECT_EQ(value_of(store().list("journal/0a1b/"), "list"),
            (KeyList{seq_key("journal/0a1b/", 1), seq_key("journal/0a1b/", 2)}));
  // Without the closing "/" the prefix also matches folders that begin alike.
  EXPECT_EQ(value_of(store().list("journal/0a1b"), "list"),
            (KeyList{seq_key("journal/0a1b/", 1), seq_key("journal/0a1b/", 2),
                     seq_key("journal/0a1bff/", 1)}));
  // A prefix may stop in the middle of a name or be a whole key, which then matches itself.
  EXPECT_EQ(value_of(store().list("conf"), "list"), KeyList{"config.json"});
  EXPECT_EQ(value_of(store().list(seq_key("journal/0a1b/", 2)), "list"),
            KeyList{seq_key("journal/0a1b/", 2)});
  // No match is an empty list and not an error, even if the folder was never created.
  EXPECT_EQ(value_of(store().list("index/"), "list"), KeyList{});
  EXPECT_EQ(value_of(store().list("journal/ffff/"), "list"), KeyList{});
}

TEST_P(BackendConformance, KeysComeInByteOrder) {
  // Written in no particular order; "-" < "/" < "0" and bytes from 0x80 up
  // sort after every ASCII character.
  put_all(store(), {"s/\xE2\x82\xAC", "s/a0", "s/z", "s/a/1", "s/~", "s/\xC3\xA9", "s/Z", "s/a-1"});
  // Whole keys are compared, not path components: a directory walk that sorts "a" before "a-1"
  // would wrongly put "s/a/1" ahead of "s/a-1".
  const KeyList sorted = {"s/Z", "s/a-1", "s/a/1",      "s/a0",
                          "s/z", "s/~",   "s/\xC3\xA9", "s/\xE2\x82\xAC"};
  EXPECT_EQ(value_of(store().list("s/"), "list"), sorted);
  // A key that is a proper prefix of another compares smaller.
  EXPECT_EQ(value_of(store().list_after("s/", "s/a"), "list_after"),
            KeyList(sorted.begin() + 1, sorted.end()));
  EXPECT_EQ(value_of(store().list_after("s/", "s/z"), "list_after"),
            KeyList(sorted.begin() + 5, sorted.end()));
}

TEST_P(BackendConformance, ListAfterReturnsOnlyLaterKeys) {
  KeyList journal;
  for (uint64_t n = 1; n <= 5; ++n)
    journal.push_back(seq_key("journal/d/", n));
  put_all(store(), journal);
  put_all(store(), {seq_key("journal/e/", 1), "index/d/x"});

  EXPECT_EQ(value_of(store().list_after("journal/d/", journal[1]), "list_after"),
            KeyList(journal.begin() + 2, journal.end()));
  EXPECT_EQ(value_of(store().list_after("journal/d/", ""), "list_after"), journal);
  // The starting key need not exist. This one falls between numbers 2 and 3, so the listing begins
  // at 3.
  EXPECT_EQ(value_of(store().list_after("journal/d/", journal[1] + "x"), "list_after"),
            KeyList(journal.begin() + 2, journal.end()));
  EXPECT_EQ(value_of(store().list_after("journal/d/", "a"), "list_after"), journal);
  EXPECT_EQ(value_of(store().list_after("journal/d/", journal[4]), "list_after"), KeyList{});
  // With no prefix the comparison spans folders: "index/d/x" sorts before the starting key and
  // drops out.
  EXPECT_EQ(value_of(store().list_after("", "journal/d/"), "list_after"),
            (KeyList{journal[0], journal[1], journal[2], journal[3], journal[4],
                     seq_key("journal/e/", 1)}));
}

TEST_P(BackendConformance, FoldersAreThoseDirectlyBelowTheRoot) {
  EXPECT_EQ(value_of(store().folders(), "folders"), KeyList{});
  // "c" is an object at the root, not a folder; "a" holds two keys but is reported once, without
  // its subfolder "a/y".
  put_all(store(), {"b/x", "a/y/z", "c", "a/w"});
  EXPECT_EQ(value_of(store().folders(), "folders"), (KeyList{"a", "b"}));
}

TEST_P(BackendConformance, ConcurrentPutsLeaveOneWholeValue) {
  constexpr int kWriters = 4, kRounds = 5;
  // Each writer's value has its own length and filling.
  auto value = [](int w) { return Bytes(65536 + 4099 * w, static_cast<uint8_t>('a' + w)); };
  std::set<Bytes> values;
  for (int w = 0; w < kWriters; ++w)
    values.insert(value(w));
  // Written before the threads start, so a reader cannot meet a missing key and count it as a
  // failure.
  ASSERT_OK(store().put("devices/shared", value(0)));

  std::atomic<int> writing{kWriters};
  std::atomic<int> torn{0}, failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i)
        if (!store().put("devices/shared", value(w))) ++failed;
      --writing;
    });
  }
  for (int r = 0; r < 2; ++r) {
    // At least one read each, however soon the writers are done.
    threads.emplace_back([&] {
      do {
        // Lengths run from 65536 to 77833 bytes, so a truncated value or a mixture of two writers'
        // bytes is not in the set.
        auto got = store().get("devices/shared");
        if (!got)
          ++failed;
        else if (!values.contains(*got))
          ++torn;
      } while (writing > 0);
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  // Which writer finishes last is not fixed, so any one of the four values is accepted.
  EXPECT_TRUE(values.contains(value_of(store().get("devices/shared"), "get")));
  EXPECT_EQ(value_of(store().list("devices/"), "list"), KeyList{"devices/shared"});
}

TEST_P(BackendConformance, ListingsGoPastOnePage) {
  // With the default page of 1000 this gives 1005 keys, leaving 5 for a second page.
  const size_t n = GetParam().listing_page + 5;
  KeyList keys;
  for (size_t i = 0; i < n; ++i)
    keys.push_back(fmt::format("many/k{:05}", i));
  constexpr size_t kThreads = 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes keys t, t+8, t+16 and so on, so no two threads share a key and the list
      // itself is only read.
      for (size_t i = t; i < n; i += kThreads)
        if (!store().put(keys[i], to_bytes("x"))) ++failed;
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(failed, 0);
  // Sorts right after the "many/" keys, so a listing that runs on past its prefix would include
  // it.
  ASSERT_OK(store().put("more/k", to_bytes("x")));

  EXPECT_EQ(value_of(store().list("many/"), "list"), keys);
  EXPECT_EQ(value_of(store().list_after("many/", keys[2]), "list_after"),
            KeyList(keys.begin() + 3, keys.end()));
  // Starts beyond the first page: with 1005 keys the starting key is k01002, leaving k01003 and
  // k01004.
  EXPECT_EQ(value_of(store().list_after("many/", keys[n - 3]), "list_after"),
            KeyList(keys.end() - 2, keys.end()));
}

}  // namespace
}  // namespace fernhold::store::testing
