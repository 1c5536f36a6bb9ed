#include "store/catalog.h"

#include <gtest/gtest.h>

namespace fernhold::store {
namespace {

FileVersion v(std::string path, int64_t at_ms, VersionVector vv, std::string author = "a",
              bool deleted = false, std::string hash = "") {
  FileVersion f;
  f.path = std::move(path);
  f.at_ms = at_ms;
  f.vv = std::move(vv);
  f.author = std::move(author);
  f.deleted = deleted;
  f.hash = hash.empty() ? (deleted ? "" : fmt::format("h{}", at_ms)) : hash;
  return f;
}

Catalog catalog_of(std::vector<FileVersion> files, std::vector<Replaced> replaced = {},
                   IndexList index = {}) {
  Snapshot s;
  s.files = std::move(files);
  s.replaced = std::move(replaced);
  s.index = std::move(index);
  s.heads = {{"a", 1}};
  return std::move(Catalog::from_snapshot(std::move(s)).first);
}

std::vector<int64_t> times(const std::vector<const FileVersion*>& list) {
  std::vector<int64_t> out;
  for (const FileVersion* f : list)
    out.push_back(f->at_ms);
  return out;
}

TEST(Catalog, EmptySnapshot) {
  Catalog c = catalog_of({});
  EXPECT_TRUE(c.heads().empty());
  EXPECT_TRUE(c.current().empty());
  EXPECT_TRUE(c.trash(0).empty());
  EXPECT_TRUE(c.all().empty());
  EXPECT_EQ(c.chunk(ChunkId{}), std::nullopt);
  EXPECT_EQ(c.pack("x"), std::nullopt);
}

TEST(Catalog, FilesAreSortedByTimeStably) {
  Catalog c = catalog_of({v("x", 5, {}, "first"), v("y", 1, {}), v("x", 5, {}, "second")});
  ASSERT_EQ(c.files().size(), 3u);
  EXPECT_EQ(c.files()[0].path, "y");
  EXPECT_EQ(c.files()[1].author, "first");
  EXPECT_EQ(c.files()[2].author, "second");
}

// Heads and the current version of one path "p", for versions given in
// snapshot order.
TEST(Catalog, HeadsAndCurrent) {
  struct Case {
    const char* what;
    std::vector<FileVersion> files;
    std::vector<int64_t> heads;  // by at_ms
    int64_t current;             // at_ms of the current version; -1 when absent
  };
  const Case cases[] = {
      {"a later vector replaces", {v("p", 1, {{"a", 1}}), v("p", 2, {{"a", 2}})}, {2}, 2},
      {"concurrent vectors are both heads; the later time wins",
       {v("p", 1, {{"a", 1}}), v("p", 2, {{"b", 1}})},
       {1, 2},
       2},
      {"equal times: the larger author wins",
       {v("p", 3, {{"b", 1}}, "b"), v("p", 3, {{"a", 1}}, "a")},
       {3, 3},
       3},
      {"a non-deletion beats a later deletion",
       {v("p", 1, {{"a", 1}}), v("p", 9, {{"b", 1}}, "b", true)},
       {1, 9},
       1},
      {"an equal vector is not a head; the earlier stays",
       {v("p", 1, {{"a", 1}}, "x"), v("p", 2, {{"a", 1}}, "y")},
       {1},
       1},
      {"a later time with a vector behind is not a head",
       {v("p", 1, {{"a", 2}}), v("p", 5, {{"a", 1}})},
       {1},
       1},
      {"a deleted only head leaves the path out",
       {v("p", 1, {{"a", 1}}), v("p", 2, {{"a", 2}}, "a", true)},
       {2},
       -1},
      {"a head ahead of two concurrent ones replaces both",
       {v("p", 1, {{"a", 1}}), v("p", 2, {{"b", 1}}), v("p", 3, {{"a", 1}, {"b", 1}})},
       {3},
       3},
  };
  for (const Case& c : cases) {
    Catalog cat = catalog_of(c.files);
    auto heads = cat.heads();
    ASSERT_EQ(heads.size(), 1u) << c.what;
    EXPECT_EQ(times(heads.at("p")), c.heads) << c.what;
    auto current = cat.current();
    if (c.current < 0) {
      EXPECT_TRUE(current.empty()) << c.what;
    } else {
      ASSERT_EQ(current.size(), 1u) << c.what;
      EXPECT_EQ(current.at("p")->at_ms, c.current) << c.what;
    }
  }
  // Equal times and authors: the later head wins.
  Catalog tie = catalog_of(
      {v("p", 3, {{"b", 1}}, "a", false, "first"), v("p", 3, {{"a", 1}}, "a", false, "second")});
  EXPECT_EQ(tie.current().at("p")->hash, "second");
}

TEST(Catalog, CurrentIsInPathByteOrder) {
  Catalog c = catalog_of({v("b", 1, {}), v("\xc3\xa9", 1, {}), v("B", 1, {}), v("a/b", 1, {})});
  std::vector<std::string_view> paths;
  for (const auto& [path, f] : c.current())
    paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"B", "a/b", "b", "\xc3\xa9"}));
}

// "path hash replaced_ms by deleted" of each entry, in order.
std::vector<std::string> described(const std::vector<Trashed>& trash) {
  std::vector<std::string> out;
  for (const Trashed& t : trash) {
    out.push_back(fmt::format("{} {} {} {} {}", t.version->path, t.version->hash, t.replaced_ms,
                              t.by, t.deleted));
  }
  return out;
}

TEST(Catalog, Trash) {
  Catalog c = catalog_of(
      {
          // Superseded by a deletion.
          v("gone", 10, {{"a", 1}}, "a", false, "g1"),
          v("gone", 20, {{"a", 2}}, "b", true),
          // Superseded twice: listed once, with the first superseder.
          v("twice", 10, {{"a", 1}}, "a", false, "t1"),
          v("twice", 30, {{"a", 2}}, "b", false, "t2"),
          v("twice", 40, {{"a", 3}}, "c", false, "t3"),
          // An old content that the head has again is not trash.
          v("back", 10, {{"a", 1}}, "a", false, "same"),
          v("back", 25, {{"a", 2}}, "a", false, "other"),
          v("back", 35, {{"a", 3}}, "a", false, "same"),
          // Replaced exactly at the cut-off time.
          v("edge", 5, {{"a", 1}}, "a", false, "e1"),
          v("edge", 7, {{"a", 2}}, "a", false, "e2"),
      },
      {
          Replaced{v("old", 1, {}, "a", false, "o1"), 50, "z", false},
          // The same content replaced twice: once, at the later time.
          Replaced{v("dup", 1, {}, "a", false, "d1"), 60, "y", false},
          Replaced{v("dup", 2, {}, "a", false, "d1"), 70, "x", true},
      });
  EXPECT_EQ(described(c.trash(7)), (std::vector<std::string>{
                                       "dup d1 70 x true",
                                       "old o1 50 z false",
                                       "twice t2 40 c false",
                                       "back other 35 a false",
                                       "twice t1 30 b false",
                                       "gone g1 20 b true",
                                   }));
  EXPECT_EQ(c.trash(100).size(), 0u);
  EXPECT_EQ(c.trash(6).size(), 7u);  // "edge e1" comes in after its time
}

// Folded journals keep superseding versions only in replaced records: they
// still date what they superseded, and a version whose chunks are no longer
// indexed is not offered at all.
TEST(Catalog, TrashDatesByTheFirstVersionAheadAndListsOnlyIndexedVersions) {
  ChunkId kept_chunk, lost_chunk;
  kept_chunk.bytes.fill(1);
  lost_chunk.bytes.fill(2);
  IndexList index = {{"index/d/1", IndexSegment{"pa", 100, {{kept_chunk, 0, 10}}, 1}}};
  FileVersion whole = v("whole", 10, {{"a", 1}}, "a", false, "w1");
  whole.chunks = {kept_chunk};
  FileVersion lost = v("lost", 10, {{"a", 1}}, "a", false, "l1");
  lost.chunks = {kept_chunk, lost_chunk};
  Catalog c = catalog_of(
      {
          // Superseded at 20 by a version only a replaced record holds now.
          v("p", 10, {{"a", 1}}, "a", false, "p1"),
          v("p", 90, {{"a", 1}, {"b", 2}}, "b", true),
          // A replaced record dated 80 by its fold, though superseded at 30.
          v("q", 30, {{"a", 1}, {"b", 1}}, "b", false, "q2"),
          whole,
          v("whole", 60, {{"a", 2}}, "a", false, "w2"),
          lost,
          v("lost", 60, {{"a", 2}}, "a", false, "l2"),
      },
      {
          Replaced{v("p", 20, {{"a", 1}, {"b", 1}}, "b", false, "p2"), 90, "b", true},
          Replaced{v("q", 5, {{"a", 1}}, "a", false, "q1"), 80, "a", false},
      },
      index);
  EXPECT_EQ(described(c.trash(0)), (std::vector<std::string>{
                                       "p p2 90 b true",
                                       "whole w1 60 a false",
                                       "q q1 30 b false",
                                       "p p1 20 b false",
                                   }));
  // Out of the window once it left it, whatever was recorded later.
  EXPECT_EQ(c.trash(30).size(), 2u);
}

TEST(Catalog, AllListsFilesThenReplaced) {
  Catalog c = catalog_of({v("x", 2, {}), v("y", 1, {})}, {Replaced{v("z", 0, {}), 5, "a", false}});
  auto all = c.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first->path, "y");
  EXPECT_EQ(all[0].second, nullptr);
  EXPECT_EQ(all[2].first->path, "z");
  EXPECT_EQ(all[2].second, &c.replaced()[0]);
}

ChunkId id(uint8_t b) {
  ChunkId i;
  i.bytes.fill(b);
  return i;
}

TEST(Catalog, ChunkAndPackLocations) {
  IndexList index = {
      {"index/d/1", IndexSegment{"pa", 100, {{id(1), 0, 10}, {id(2), 10, 10}}, 5}},
      {"index/d/2", IndexSegment{"pb", 200, {{id(1), 20, 11}, {id(3), 0, 12}}, 4}},
      {"index/d/3", IndexSegment{"pc", 300, {{id(3), 30, 13}}, 4}},
      {"index/d/4", IndexSegment{"pcc", 400, {{id(3), 40, 14}}, 4}},
      {"index/d/5", IndexSegment{"pa", 150, {{id(2), 50, 15}}, 6}},
  };
  Snapshot s;
  s.index = index;
  auto [c, handed_back] = Catalog::from_snapshot(std::move(s));
  EXPECT_EQ(handed_back, index);
  // The later index time wins, wherever it comes in the list.
  EXPECT_EQ(c.chunk(id(1)), (ChunkLocation{"pa", 0, 10}));
  // Equal times: the greater name; a name that is a prefix is the smaller.
  EXPECT_EQ(c.chunk(id(3)), (ChunkLocation{"pcc", 40, 14}));
  // A pack named twice takes the later segment's length, time and position.
  EXPECT_EQ(c.pack("pa"), (PackLocation{150, 4}));
  EXPECT_EQ(c.pack("pb"), (PackLocation{200, 1}));
  // The pack's time is its later segment's, so a chunk the later segment
  // lists again compares equal and keeps its first place.
  EXPECT_EQ(c.chunk(id(2)), (ChunkLocation{"pa", 10, 10}));
  EXPECT_EQ(c.chunk(id(9)), std::nullopt);
}

}  // namespace
}  // namespace fernhold::store
