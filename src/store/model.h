#pragma once

// The vault's metadata records and their JSON form. Writers emit compact JSON
// with the fields in declared order, so one record always gives the same
// bytes; readers take fields in any order, skip keys they do not know and
// refuse a known key given twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "store/crypto.h"
#include "store/layout.h"
#include "store/vv.h"
#include "util/json.h"

namespace fernhold::store {

// Where a file version stood in a git work tree.
struct GitTag {
  std::string repo;  // work tree directory relative to the folder root; "" for the root
  std::optional<std::string> branch;
  std::string head;
  std::optional<std::string> blob;  // present only when the content matches that blob

  friend bool operator==(const GitTag&, const GitTag&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<GitTag> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<GitTag> from_json(std::string_view text);
};

// One recorded version of one file, or the record of its deletion.
struct FileVersion {
  std::string path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::string hash;
  std::vector<ChunkId> chunks;
  bool deleted = false;
  int64_t at_ms = 0;
  VersionVector vv;
  std::string author;
  std::optional<GitTag> git;

  friend bool operator==(const FileVersion&, const FileVersion&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<FileVersion> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<FileVersion> from_json(std::string_view text);
};

// The head of one git work tree as a device announced it.
struct RepoHead {
  std::string repo;
  std::optional<std::string> branch;
  std::string head;
  int64_t at_ms = 0;

  friend bool operator==(const RepoHead&, const RepoHead&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<RepoHead> read(const util::json::Value& v);
  std::string to_json() const;
  // All four fields; two heads render alike exactly when they are equal.
  std::string to_string() const;
};

// One entry of a checkpoint: a version and the segment that carried it.
struct Recorded {
  uint64_t seq = 0;
  FileVersion version;

  friend bool operator==(const Recorded&, const Recorded&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<Recorded> read(const util::json::Value& v);
};

// A version that a later version of the same path superseded.
struct Replaced {
  FileVersion version;
  int64_t replaced_ms = 0;
  std::string by;        // author of the superseding version
  bool deleted = false;  // the superseding version was a deletion

  friend bool operator==(const Replaced&, const Replaced&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<Replaced> read(const util::json::Value& v);
};

// One commit of one device's journal.
struct JournalSegment {
  std::string device;
  uint64_t seq = 0;
  std::vector<FileVersion> files;
  std::vector<RepoHead> repos;     // left out of the JSON when empty
  std::vector<Replaced> replaced;  // left out of the JSON when empty

  friend bool operator==(const JournalSegment&, const JournalSegment&) = default;

  // Completes versions written without author or vector: the author becomes
  // the segment's device, an empty vector {author: max(at_ms, 0)}.
  JournalSegment& normalize();

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<JournalSegment> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<JournalSegment> from_json(std::string_view text);
};

// A device's journal folded up to and including segment `seq`.
struct Checkpoint {
  std::string device;
  uint64_t seq = 0;
  std::vector<Recorded> entries;
  std::vector<RepoHead> repos;
  std::vector<Replaced> replaced;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<Checkpoint> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<Checkpoint> from_json(std::string_view text);

  using EntrySink = std::function<util::json::Result<void>(Recorded&&)>;
  using ReplacedSink = std::function<util::json::Result<void>(Replaced&&)>;
  // Reads a checkpoint from `input` without holding its lists: each entry and
  // replaced version goes to its sink as soon as it is read, in stored
  // order, and the checkpoint returned holds the other fields with both
  // lists empty. The same rules as `from_json`; a sink's error ends the read.
  [[nodiscard]] static util::json::Result<Checkpoint> read_streaming(
      std::streambuf& input, const EntrySink& on_entry, const ReplacedSink& on_replaced);
};

// A computer registered in the vault.
struct DeviceInfo {
  std::string name;
  std::string platform;
  int64_t registered_ms = 0;
  int64_t seen_ms = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<DeviceInfo> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<DeviceInfo> from_json(std::string_view text);
};

// The vault-wide settings.
struct VaultSettings {
  uint32_t keep_days = 30;

  friend bool operator==(const VaultSettings&, const VaultSettings&) = default;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<VaultSettings> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<VaultSettings> from_json(std::string_view text);
};

// The marker of a condemned pack. Listed by name; cleanup reads it back only
// to learn when it was made.
struct Condemned {
  std::string pack;
  int64_t at_ms = 0;
  std::string by;

  void write(util::json::Writer& w) const;
  [[nodiscard]] static util::json::Result<Condemned> read(const util::json::Value& v);
  std::string to_json() const;
  [[nodiscard]] static util::json::Result<Condemned> from_json(std::string_view text);
};

namespace model {

// The key parsers live with the keys they read.
using layout::device_of;
using layout::seq_of;

// A chunk id from its JSON form, a string of 64 hex digits.
[[nodiscard]] util::json::Result<ChunkId> read_chunk_id(const util::json::Value& v,
                                                        std::string_view field);

}  // namespace model
}  // namespace fernhold::store
