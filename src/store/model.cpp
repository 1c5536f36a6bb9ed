/*
 * Turns the vault's records into JSON and back. Each record's write adds one complete object to a
 * Writer, and its read builds the record from a parsed Value, so records nest by calling each
 * other: a checkpoint holds Recorded entries, which hold a FileVersion, which may hold a GitTag.
 * The to_json and from_json pairs pass whole texts through the record_json helpers. A field name
 * appears in both write and read, and the two must change together. Checkpoints can also be read
 * item by item through callbacks.
 */
#include "store/model.h"

#include <fmt/format.h>

#include "store/record_json.h"

namespace fernhold::store {

using util::json::Object;
using util::json::Value;
using util::json::Writer;

namespace {

using record_json::compact;

// Each item writes its own object, so T needs a const write(Writer&). An empty vector still
// produces the key, with an empty array; callers that want the key left out test for that first.
template <class T>
void write_list(Writer& w, std::string_view key, const std::vector<T>& items) {
  w.key(key).begin_array();
  for (const T& item : items)
    item.write(w);
  w.end_array();
}

// The key is written even when there is no value, so a missing text shows up as an explicit null.
void write_nullable(Writer& w, std::string_view key, const std::optional<std::string>& s) {
  w.key(key);
  if (s) {
    w.string(*s);
  } else {
    w.null();
  }
}

// Wraps T::read in a lambda, the form in which the array readers below take their element parser.
template <class T>
auto reader() {
  return [](const Value& v) { return T::read(v); };
}

// An absent "vv" is no error and gives an empty vector, which JournalSegment::normalize can fill
// later. A failed lookup passes its error on, and a value that is present must satisfy
// vv::from_json.
util::json::Result<VersionVector> read_vv(const Object& o) {
  auto found = o.find("vv");
  if (!found) return std::unexpected(found.error());
  if (!*found) return VersionVector{};
  return vv::from_json(**found);
}

}  // namespace

// ---- GitTag ----

void GitTag::write(Writer& w) const {
  w.begin_object().key("repo").string(repo);
  write_nullable(w, "branch", branch);
  w.key("head").string(head);
  // Unlike branch, an unset blob is left out altogether rather than written as null.
  if (blob) w.key("blob").string(*blob);
  w.end_object();
}

util::json::Result<GitTag> GitTag::read(const Value& v) {
  GitTag t;
  auto o = Object::of(v, "a git tag");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(t.repo, o->str("repo"));
  FERNHOLD_READ_INTO(t.branch, o->nullable_str("branch"));
  FERNHOLD_READ_INTO(t.head, o->str("head"));
  FERNHOLD_READ_INTO(t.blob, o->nullable_str("blob"));
  return t;
}

std::string GitTag::to_json() const {
  return compact(*this);
}
util::json::Result<GitTag> GitTag::from_json(std::string_view text) {
  return record_json::parse<GitTag>(text);
}

// ---- FileVersion ----

void FileVersion::write(Writer& w) const {
  w.begin_object()
      .key("path")
      .string(path)
      .key("size")
      .u64(size)
      .key("modified_ns")
      .i64(modified_ns)
      .key("hash")
      .string(hash)
      .key("chunks")
      .begin_array();
  // Ids go out in the vector's order as hex text, the form read_chunk_id turns back into a
  // ChunkId.
  for (const ChunkId& id : chunks)
    w.string(id.to_hex());
  w.end_array().key("deleted").boolean(deleted).key("at_ms").i64(at_ms).key("vv");
  // The key "vv" has just been written, so this call has to supply its value before the next key
  // follows.
  vv::write_json(w, vv);
  w.key("author").string(author);
  if (git) {
    w.key("git");
    git->write(w);
  }
  w.end_object();
}

util::json::Result<FileVersion> FileVersion::read(const Value& v) {
  FileVersion f;
  auto o = Object::of(v, "a file version");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(f.path, o->str("path"));
  FERNHOLD_READ_INTO(f.size, o->u64("size"));
  FERNHOLD_READ_INTO(f.modified_ns, o->i64("modified_ns"));
  FERNHOLD_READ_INTO(f.hash, o->str("hash"));
  // The field name passed along here ends up in the error for a bad id, so the message tells which
  // list it came from.
  FERNHOLD_READ_INTO(f.chunks, o->array<ChunkId>("chunks", [](const Value& item) {
    return model::read_chunk_id(item, "chunks");
  }));
  FERNHOLD_READ_INTO(f.deleted, o->boolean("deleted"));
  FERNHOLD_READ_INTO(f.at_ms, o->i64("at_ms"));
  FERNHOLD_READ_INTO(f.vv, read_vv(*o));
  // An empty author is a legal result here. It stands for the device that wrote the segment, which
  // only the enclosing JournalSegment knows, so normalize puts it in.
  FERNHOLD_READ_INTO(f.author, o->str_or("author", ""));
  std::optional<Value> git;
  FERNHOLD_READ_INTO(git, o->find("git"));
  // An absent "git" and an explicit null both leave f.git empty. Any other value must be a full
  // git tag, or the version fails to read.
  if (git && !git->is_null()) FERNHOLD_READ_INTO(f.git, GitTag::read(*git));
  return f;
}

std::string FileVersion::to_json() const {
  return compact(*this);
}
util::json::Result<FileVersion> FileVersion::from_json(std::string_view text) {
  return record_json::parse<FileVersion>(text);
}

// ---- RepoHead ----

void RepoHead::write(Writer& w) const {
  w.begin_object().key("repo").string(repo);
  write_nullable(w, "branch", branch);
  w.key("head").string(head).key("at_ms").i64(at_ms).end_object();
}

util::json::Result<RepoHead> RepoHead::read(const Value& v) {
  RepoHead h;
  auto o = Object::of(v, "a repository head");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(h.repo, o->str("repo"));
  FERNHOLD_READ_INTO(h.branch, o->nullable_str("branch"));
  FERNHOLD_READ_INTO(h.head, o->str("head"));
  FERNHOLD_READ_INTO(h.at_ms, o->i64("at_ms"));
  return h;
}

std::string RepoHead::to_json() const {
  return compact(*this);
}

std::string RepoHead::to_string() const {
  // Quoted texts keep a branch named "none" apart from no branch.
  return fmt::format("repo {} branch {} head {} at_ms {}", util::json::quote(repo),
                     branch ? util::json::quote(*branch) : "none", util::json::quote(head), at_ms);
}

// ---- Recorded ----

void Recorded::write(Writer& w) const {
  w.begin_object().key("seq").u64(seq).key("version");
  version.write(w);
  w.end_object();
}

util::json::Result<Recorded> Recorded::read(const Value& v) {
  Recorded r;
  // Holds the nested object between two steps: need fetches the raw value, then FileVersion::read
  // parses it. The dereference is not tested, so the fetch must come first.
  std::optional<Value> version;
  auto o = Object::of(v, "a checkpoint entry");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(r.seq, o->u64("seq"));
  FERNHOLD_READ_INTO(version, o->need("version"));
  FERNHOLD_READ_INTO(r.version, FileVersion::read(*version));
  return r;
}

// ---- Replaced ----

void Replaced::write(Writer& w) const {
  w.begin_object().key("version");
  version.write(w);
  // This "deleted" belongs to the replacement. The version written above has a field of the same
  // name inside its own object, and the two are independent.
  w.key("replaced_ms").i64(replaced_ms).key("by").string(by).key("deleted").boolean(deleted);
  w.end_object();
}

util::json::Result<Replaced> Replaced::read(const Value& v) {
  Replaced r;
  std::optional<Value> version;
  auto o = Object::of(v, "a replaced version");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(version, o->need("version"));
  FERNHOLD_READ_INTO(r.version, FileVersion::read(*version));
  FERNHOLD_READ_INTO(r.replaced_ms, o->i64("replaced_ms"));
  FERNHOLD_READ_INTO(r.by, o->str("by"));
  FERNHOLD_READ_INTO(r.deleted, o->boolean("deleted"));
  return r;
}

// ---- JournalSegment ----

JournalSegment& JournalSegment::normalize() {
  // Fills in what a file version may leave out. The author comes first because the version
  // vector's entry is made under it: in a segment of device "a", a file with neither field and
  // at_ms 5000 gets author "a" and the vector {a: 5000}. A zero or negative at_ms counts as 0,
  // since a cast would turn it into a huge number. Fields already set stay as they are, and
  // versions inside the replaced list are not touched. read does not call this.
  for (FileVersion& f : files) {
    if (f.author.empty()) f.author = device;
    if (f.vv.empty()) f.vv.emplace(f.author, f.at_ms > 0 ? static_cast<uint64_t>(f.at_ms) : 0);
  }
  return *this;
}

void JournalSegment::write(Writer& w) const {
  w.begin_object().key("device").string(device).key("seq").u64(seq);
  write_list(w, "files", files);
  // Empty repos and replaced lists are left out, while "files" is written even when empty. read
  // mirrors this: "files" goes through array, the other two through array_or_empty.
  if (!repos.empty()) write_list(w, "repos", repos);
  if (!replaced.empty()) write_list(w, "replaced", replaced);
  w.end_object();
}

util::json::Result<JournalSegment> JournalSegment::read(const Value& v) {
  JournalSegment s;
  auto o = Object::of(v, "a journal segment");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(s.device, o->str("device"));
  FERNHOLD_READ_INTO(s.seq, o->u64("seq"));
  FERNHOLD_READ_INTO(s.files, o->array<FileVersion>("files", reader<FileVersion>()));
  FERNHOLD_READ_INTO(s.repos, o->array_or_empty<RepoHead>("repos", reader<RepoHead>()));
  FERNHOLD_READ_INTO(s.replaced, o->array_or_empty<Replaced>("replaced", reader<Replaced>()));
  return s;
}

std::string JournalSegment::to_json() const {
  return compact(*this);
}
util::json::Result<JournalSegment> JournalSegment::from_json(std::string_view text) {
  return record_json::parse<JournalSegment>(text);
}

// ---- Checkpoint ----

void Checkpoint::write(Writer& w) const {
  w.begin_object().key("device").string(device).key("seq").u64(seq);
  // Unlike a journal segment, a checkpoint writes all three lists even when they are empty.
  write_list(w, "entries", entries);
  write_list(w, "repos", repos);
  write_list(w, "replaced", replaced);
  w.end_object();
}

util::json::Result<Checkpoint> Checkpoint::read(const Value& v) {
  Checkpoint c;
  auto o = Object::of(v, "a checkpoint");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(c.device, o->str("device"));
  FERNHOLD_READ_INTO(c.seq, o->u64("seq"));
  FERNHOLD_READ_INTO(c.entries, o->array<Recorded>("entries", reader<Recorded>()));
  FERNHOLD_READ_INTO(c.repos, o->array_or_empty<RepoHead>("repos", reader<RepoHead>()));
  FERNHOLD_READ_INTO(c.replaced, o->array_or_empty<Replaced>("replaced", reader<Replaced>()));
  return c;
}

// Reads a checkpoint without gathering its two long lists first: each element of "entries" and
// "replaced" is parsed alone and moved into its sink. The document the parser returns then goes
// through read, which supplies device, seq and repos. The sinks therefore run before the caller
// knows the device or number, and may have run when a later error fails the whole call, so what
// they collect counts only after success.
util::json::Result<Checkpoint> Checkpoint::read_streaming(std::streambuf& input,
                                                          const EntrySink& on_entry,
                                                          const ReplacedSink& on_replaced) {
  static constexpr std::string_view kStreamed[] = {"entries", "replaced"};
  auto doc = util::json::parse_streaming(
      input, kStreamed, [&](std::string_view key, const Value& item) -> util::json::Result<void> {
        // Only the two keys in kStreamed are asked for, so whatever is not "entries" is taken as
        // "replaced". A third streamed key would need its own branch.
        if (key == kStreamed[0]) {
          auto entry = Recorded::read(item);
          if (!entry) return std::unexpected(entry.error());
          // The sink's own result goes back to the parser, so a sink can report a failure just as
          // a bad item does.
          return on_entry(std::move(*entry));
        }
        auto replaced = Replaced::read(item);
        if (!replaced) return std::unexpected(replaced.error());
        return on_replaced(std::move(*replaced));
      });
  if (!doc) return std::unexpected(doc.error());
  return read(*doc);
}

std::string Checkpoint::to_json() const {
  return compact(*this);
}
util::json::Result<Checkpoint> Checkpoint::from_json(std::string_view text) {
  return record_json::parse<Checkpoint>(text);
}

// ---- DeviceInfo ----

void DeviceInfo::write(Writer& w) const {
  w.begin_object()
      .key("name")
      .string(name)
      .key("platform")
      .string(platform)
      .key("registered_ms")
      .i64(registered_ms)
      .key("seen_ms")
      .i64(seen_ms)
      .end_object();
}

util::json::Result<DeviceInfo> DeviceInfo::read(const Value& v) {
  DeviceInfo d;
  auto o = Object::of(v, "a device record");
  if (!o) return std::unexpected(o.error());
  FERNHOLD_READ_INTO(d.name, o->str("name"));
  FERNHOLD_READ_INTO(d.platform, o->str("platform"));
  FERNHOLD_READ_INTO(d.registered_ms, o->i64("registered_ms"));
  // seen_ms has a fallback of 0, unlike the other three fields, so 0 can mean that the record did
  // not say.
  FERNHOLD_READ_INTO(d.seen_ms, o->i64_or("seen_ms", 0));
  return d;
}

std::string DeviceInfo::to_json() const {
  return compact(*this);
}
util::json::Result<DeviceInfo> DeviceInfo::from_json(std::string_view text) {
  return record_json::parse<DeviceInfo>(text);
}

// ---- VaultSettings ----

void VaultSettings::write(Writer& w) const {
  w.begin_object().key("keep_days").u64(keep_days).end_object();
}

util::json::Result<VaultSettings> VaultSettings::read(const Value& v) {
  VaultSettings s;
  auto o = Object::of(v, "vault settings");
  if (!o) return std::unexpected(o.error());
  // keep_days is read as 32 bits although write uses the 64-bit call, so a value has to fit in 32
  // bits to come back.
  FERNHOLD_READ_INTO(s.keep_days, o->u32("keep_days"));
  return s;
}

std::string VaultSettings::to_json() const {
  return compact(*this);
}
util::json::Result<VaultSettings> VaultSettings::from_json(std::string_view text) {
  return record_json::parse<VaultSettings>(text);
}

// ---- Condemned ----

void Condemned::write(Writer& w) const {
  w.begin_object().key("pack").string(pack).key("at_ms").i64(at_ms).key("by").string(by);
  w.end_object();
}

util::json::Result<Condemned> Condemned::read(const Value& v) {
  Condemned c;
  auto o = Object::of(v, "a condemned marker");
  if (!o) return std::unexpected(o.error());
  // The pack name is taken as plain text here; layout::is_pack_name is what tests the form of a
  // name.
  FERNHOLD_READ_INTO(c.pack, o->str("pack"));
  FERNHOLD_READ_INTO(c.at_ms, o->i64("at_ms"));
  FERNHOLD_READ_INTO(c.by, o->str("by"));
  return c;
}

std::string Condemned::to_json() const {
  return compact(*this);
}
util::json::Result<Condemned> Condemned::from_json(std::string_view text) {
  return record_json::parse<Condemned>(text);
}

// ---- helpers ----

namespace model {

// Works in two steps, each with its own error: the value must be a string, and the string must
// parse as a chunk id. The field name is given to as_string for the first and added as context to
// the second, so a bad id among a file's chunks is reported with "field `chunks`".
util::json::Result<ChunkId> read_chunk_id(const Value& v, std::string_view field) {
  auto text = util::json::as_string(v, field);
  if (!text) return std::unexpected(text.error());
  auto id = ChunkId::from_hex(*text);
  if (!id) return util::fail(std::move(id.error()).context(fmt::format("field `{}`", field)));
  return *id;
}

}  // namespace model
}  // namespace fernhold::store
