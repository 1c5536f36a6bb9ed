#include "store/model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include <unordered_map>

namespace fernhold::store {
namespace {

ChunkId model_id_of(uint8_t b) {
  ChunkId id;
  id.bytes.fill(b);
  return id;
}

FileVersion sample_version() {
  FileVersion f;
  f.path = "src/main.cpp";
  f.size = 12;
  f.modified_ns = -3;
  f.hash = std::string(64, 'e');
  f.chunks = {model_id_of(0xab)};
  f.at_ms = 900;
  // Byte order: upper case before lower case, multi-byte UTF-8 last.
  f.vv = {{"\xc3\xa9", 1}, {"b", 2}, {"B", 3}};
  f.author = "0123456789abcdef";
  f.git = GitTag{"", "main", "c0ffee", "b10b"};
  return f;
}

TEST(Records, FileVersionWriterFollowsFieldRules) {
  FileVersion bare;
  bare.path = "a";
  bare.deleted = true;
  EXPECT_EQ(bare.to_json(),
            R"({"path":"a","size":0,"modified_ns":0,"hash":"","chunks":[],"deleted":true,)"
            R"("at_ms":0,"vv":{},"author":""})");

  std::string ab(64, 'a');
  for (size_t i = 1; i < 64; i += 2)
    ab[i] = 'b';
  EXPECT_EQ(
      sample_version().to_json(),
      R"({"path":"src/main.cpp","size":12,"modified_ns":-3,"hash":")" + std::string(64, 'e') +
          R"(","chunks":[")" + ab +
          R"("],"deleted":false,"at_ms":900,"vv":{"B":3,"b":2,"é":1},)"
          R"("author":"0123456789abcdef","git":{"repo":"","branch":"main","head":"c0ffee","blob":"b10b"}})");
}

TEST(Records, GitTagAbsentFields) {
  GitTag t{"sub", std::nullopt, "abc", std::nullopt};
  EXPECT_EQ(t.to_json(), R"({"repo":"sub","branch":null,"head":"abc"})");
  EXPECT_EQ(GitTag::from_json(t.to_json()).value(), t);
  EXPECT_EQ(GitTag::from_json(R"({"head":"abc","repo":"sub"})").value(), t);
  EXPECT_EQ(GitTag::from_json(R"({"repo":"sub","head":"abc","blob":null})").value(), t);
}

TEST(Records, SegmentAndCheckpointOmissionRules) {
  JournalSegment seg{"d", 7, {}, {}, {}};
  EXPECT_EQ(seg.to_json(), R"({"device":"d","seq":7,"files":[]})");
  Checkpoint cp{"d", 7, {}, {}, {}};
  EXPECT_EQ(cp.to_json(), R"({"device":"d","seq":7,"entries":[],"repos":[],"replaced":[]})");
  EXPECT_EQ(Condemned({"p1", -1, "d"}).to_json(), R"({"pack":"p1","at_ms":-1,"by":"d"})");
  EXPECT_EQ(DeviceInfo({"mac", "linux", 5, 6}).to_json(),
            R"({"name":"mac","platform":"linux","registered_ms":5,"seen_ms":6})");
  EXPECT_EQ(VaultSettings{}.to_json(), R"({"keep_days":30})");
}

TEST(Records, NestedRecordsRoundTrip) {
  FileVersion f = sample_version();
  RepoHead h{"sub", std::nullopt, "abc", 5};
  Replaced r{f, 77, "fedcba9876543210", true};
  JournalSegment seg{"d", 9, {f, FileVersion{}}, {h}, {r}};
  Checkpoint cp{"d", 9, {{3, f}}, {h}, {r}};
  EXPECT_EQ(JournalSegment::from_json(seg.to_json()).value(), seg);
  EXPECT_EQ(Checkpoint::from_json(cp.to_json()).value(), cp);
  EXPECT_EQ(FileVersion::from_json(f.to_json()).value(), f);

  // Any key order and whitespace, unknown keys of any shape skipped.
  auto pretty = JournalSegment::from_json(R"( {
    "extra": {"files": [1, {"x": null}]},
    "files": [ { "at_ms": 2, "deleted": false, "chunks": [], "hash": "", "modified_ns": 0,
                 "size": 0, "path": "p", "more": [[{}]] } ],
    "seq": 1, "device": "d" }
  )");
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(pretty->files.at(0).at_ms, 2);
  EXPECT_TRUE(pretty->files[0].vv.empty());
  EXPECT_EQ(pretty->files[0].author, "");
  EXPECT_FALSE(pretty->files[0].git);
}

TEST(Records, StrictReaders) {
  const std::string fv =
      R"("path":"p","size":0,"modified_ns":0,"hash":"","chunks":[],"deleted":false,"at_ms":0)";
  auto version = [&](std::string extra) { return FileVersion::from_json("{" + fv + extra + "}"); };
  struct Case {
    std::string extra;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"", ""},
      {R"(,"git":null,"vv":{"d":18446744073709551615},"author":"x")", ""},
      {R"(,"path":"q")", "duplicate field `path`"},
      {R"(,"author":null)", "field `author`: invalid null, expected a string"},
      {R"(,"vv":null)", "field `vv`: invalid null, expected a map"},
      {R"(,"vv":{"d":-1})",
       "field `vv`: invalid integer `-1`, expected an unsigned 64-bit integer"},
      {R"(,"vv":{"d":1,"d":2})", "field `vv`: duplicate device `d`"},
      {R"(,"git":{"repo":"","head":"h","branch":null,"n":{"a":[]}})", ""},
      {R"(,"git":{"repo":"","branch":"b"})", "missing field `head`"},
      {R"(,"git":[])", "invalid an array, expected a git tag"},
  };
  for (const auto& c : cases) {
    auto r = version(c.extra);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.extra << ": " << r.error();
    } else {
      EXPECT_EQ(r ? "reads" : r.error().to_string(), c.error) << c.extra;
    }
  }
  EXPECT_EQ(FileVersion::from_json(R"({"path":"p"})").error().to_string(), "missing field `size`");
  EXPECT_FALSE(FileVersion::from_json("{" + fv + "} x"));
  EXPECT_TRUE(FileVersion::from_json("{" + fv + "} \r\n\t"));
  EXPECT_EQ(FileVersion::from_json("{" + fv + R"(,"chunks":["abc"])" + "}").error().to_string(),
            "duplicate field `chunks`");

  // Chunk ids inside a version.
  std::string no_chunks = fv.substr(0, fv.find(R"(,"chunks")")) + R"(,"deleted":false,"at_ms":0)";
  auto with_chunk = [&](std::string c) {
    return FileVersion::from_json("{" + no_chunks + R"(,"chunks":[)" + c + "]}");
  };
  EXPECT_EQ(with_chunk('"' + std::string(63, 'a') + '"').error().to_string(),
            "field `chunks`: Odd number of digits");
  EXPECT_EQ(with_chunk("1").error().to_string(),
            "field `chunks`: invalid integer `1`, expected a string");
  EXPECT_EQ(with_chunk('"' + std::string(64, 'A') + '"').value().chunks[0], model_id_of(0xaa));

  // Integer ranges of other records.
  EXPECT_FALSE(JournalSegment::from_json(R"({"device":"d","seq":-1,"files":[]})"));
  EXPECT_FALSE(JournalSegment::from_json(R"({"device":"d","seq":1.5,"files":[]})"));
  EXPECT_FALSE(JournalSegment::from_json(R"({"device":"d","seq":1,"files":[],"repos":null})"));
  EXPECT_FALSE(VaultSettings::from_json(R"({"keep_days":4294967296})"));
  EXPECT_EQ(VaultSettings::from_json(R"({"keep_days":4294967295})").value().keep_days, 4294967295u);
  EXPECT_FALSE(VaultSettings::from_json("{}"));
  EXPECT_FALSE(VaultSettings::from_json("[30]"));
  EXPECT_EQ(DeviceInfo::from_json(R"({"name":"n","platform":"p","registered_ms":-5})").value(),
            DeviceInfo({"n", "p", -5, 0}));
  EXPECT_EQ(DeviceInfo::from_json(R"({"name":"n","registered_ms":1})").error().to_string(),
            "missing field `platform`");
  // A nested version with a damaged field fails the whole checkpoint.
  EXPECT_FALSE(Checkpoint::from_json(
      R"({"device":"d","seq":1,"entries":[{"seq":1,"version":{"path":"p"}}]})"));
  EXPECT_FALSE(Checkpoint::from_json(R"({"device":"d","seq":1})"));
}

// A checkpoint read piece by piece: what the sinks took, put back together.
util::json::Result<Checkpoint> read_streaming(std::string text) {
  std::stringbuf in(std::move(text));
  std::vector<Recorded> entries;
  std::vector<Replaced> replaced;
  auto cp = Checkpoint::read_streaming(
      in,
      [&](Recorded&& e) -> util::json::Result<void> {
        entries.push_back(std::move(e));
        return {};
      },
      [&](Replaced&& r) -> util::json::Result<void> {
        replaced.push_back(std::move(r));
        return {};
      });
  if (!cp) return cp;
  EXPECT_TRUE(cp->entries.empty() && cp->replaced.empty());
  cp->entries = std::move(entries);
  cp->replaced = std::move(replaced);
  return cp;
}

TEST(Records, ACheckpointReadPieceByPieceReadsAsAWholeOne) {
  FileVersion f = sample_version();
  FileVersion g = f;
  g.path = "other";
  Checkpoint cp{"d",
                9,
                {{3, f}, {4, g}},
                {RepoHead{"sub", std::nullopt, "abc", 5}},
                {Replaced{f, 77, "fedcba9876543210", true}}};
  EXPECT_EQ(read_streaming(cp.to_json()).value(), cp);
  // Any key order and whitespace, as a whole reading takes it.
  const std::string entry = fmt::format(R"({{"version":{},"seq":3}})", f.to_json());
  const std::string reordered = fmt::format(
      R"( {{ "replaced" : [], "x": {{"entries": [1]}}, "entries" : [ {} ],
            "seq" : 9, "device" : "d" }} )",
      entry);
  EXPECT_EQ(read_streaming(reordered).value(), Checkpoint::from_json(reordered).value());
  // And it refuses what a whole reading refuses.
  const std::string fv =
      R"({"path":"p","size":0,"modified_ns":0,"hash":"","chunks":[],"deleted":false,"at_ms":0})";
  for (const std::string& bad : std::vector<std::string>{
           R"({"device":"d","seq":1})",
           R"({"device":"d","seq":1,"entries":[{"seq":1,"version":{"path":"p"}}]})",
           R"({"device":"d","seq":1,"entries":[],"entries":[]})",
           R"({"device":"d","seq":1,"entries":{}})",
           fmt::format(R"({{"device":"d","entries":[{{"seq":1,"version":{}}}]}})", fv),
           fmt::format(R"({{"device":"d","seq":1,"entries":[{{"seq":1,"version":{}}}]}} x)", fv)}) {
    EXPECT_FALSE(Checkpoint::from_json(bad)) << bad;
    EXPECT_FALSE(read_streaming(bad)) << bad;
  }
}

TEST(Records, NormalizeCompletesVersions) {
  auto version = [](std::string author, VersionVector vv, int64_t at_ms) {
    FileVersion f;
    f.author = std::move(author);
    f.vv = std::move(vv);
    f.at_ms = at_ms;
    return f;
  };
  JournalSegment seg{"d", 1, {}, {}, {}};
  seg.files = {version("", {}, 900), version("", {}, -5), version("x", {}, 4),
               version("", {{"y", 3}}, 8), version("z", {{"y", 3}}, 8)};
  seg.replaced = {Replaced{version("", {}, 1), 0, "d", false}};
  seg.normalize();
  EXPECT_EQ(seg.files[0].author, "d");
  EXPECT_EQ(seg.files[0].vv, (VersionVector{{"d", 900}}));
  EXPECT_EQ(seg.files[1].vv, (VersionVector{{"d", 0}}));
  EXPECT_EQ(seg.files[2].vv, (VersionVector{{"x", 4}}));
  EXPECT_EQ(seg.files[3].author, "d");
  EXPECT_EQ(seg.files[3].vv, (VersionVector{{"y", 3}}));
  EXPECT_EQ(seg.files[4], version("z", {{"y", 3}}, 8));
  EXPECT_EQ(seg.replaced[0].version, version("", {}, 1));
}

TEST(Records, RepoHeadRendering) {
  RepoHead a{"r", "main", "abc", 5};
  RepoHead none{"r", std::nullopt, "abc", 5};
  RepoHead named_none{"r", "none", "abc", 5};
  EXPECT_EQ(a.to_string(), R"(repo "r" branch "main" head "abc" at_ms 5)");
  EXPECT_NE(none.to_string(), named_none.to_string());
  EXPECT_NE(a.to_string(), RepoHead({"r", "main", "abc", 6}).to_string());
  EXPECT_EQ(none.to_json(), R"({"repo":"r","branch":null,"head":"abc","at_ms":5})");
}

TEST(KeyHelpers, SeqOf) {
  const std::string j42 = "journal/0123456789abcdef/00000000000000000042";
  struct Case {
    std::string key;
    std::optional<uint64_t> seq;
  };
  const Case cases[] = {
      {j42, 42},
      {j42 + ".checkpoint", 42},
      {"42", 42},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"-7", std::nullopt},
      {"", std::nullopt},
      {"journal/d/", std::nullopt},
      {"journal/d/.checkpoint", std::nullopt},
      {j42 + ".checkpoint.checkpoint", std::nullopt},
      {"journal/d/ 42", std::nullopt},
      {"journal/d/+", std::nullopt},
      {"journal/d/++4", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model::seq_of(c.key), c.seq) << c.key;
}

TEST(KeyHelpers, DeviceOf) {
  struct Case {
    std::string key;
    std::optional<std::string> device;
  };
  const Case cases[] = {
      {"journal/dev/0001", "dev"}, {"index/dev", "dev"},      {"journal/", ""},
      {"/dev/x", "dev"},           {"journal", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model::device_of(c.key), c.device) << c.key;
}

TEST(ChunkIdText, HexFormsAndErrors) {
  std::string upper = "AB" + std::string(62, '0');
  ChunkId id = ChunkId::from_hex(upper).value();
  EXPECT_EQ(id.bytes[0], 0xab);
  EXPECT_EQ(id.to_hex(), "ab" + std::string(62, '0'));
  EXPECT_EQ(fmt::format("{:>80}", id), id.to_hex());
  EXPECT_EQ(ChunkId::from_hex(std::string(63, '0')).error().to_string(), "Odd number of digits");
  EXPECT_EQ(ChunkId::from_hex(std::string(62, '0')).error().to_string(), "Invalid string length");
  EXPECT_EQ(ChunkId::from_hex(std::string(63, 'g')).error().to_string(), "Odd number of digits");
  EXPECT_EQ(ChunkId::from_hex("g" + std::string(63, '0')).error().to_string(),
            "Invalid character 'g' at position 0");
  EXPECT_EQ(ChunkId::from_hex(std::string(63, '0') + "z").error().to_string(),
            "Invalid character 'z' at position 63");

  std::unordered_map<ChunkId, int> map{{id, 1}, {model_id_of(1), 2}};
  EXPECT_EQ(map.at(ChunkId::from_hex(upper).value()), 1);
}

}  // namespace
}  // namespace fernhold::store
