/*
 * Turns pack entries and index segments into JSON and back, and closes a filled pack. The entries
 * become a JSON array that is sealed and appended behind the chunks, followed by its length, so a
 * reader can start from the last 4 bytes and work back to the table. An index segment carries the
 * same entries in its own record, through the same entry writer and reader.
 */
#include "store/pack.h"

#include <fmt/format.h>

#include "store/model.h"
#include "store/record_json.h"

namespace fernhold::store {

using util::json::Object;
using util::json::Value;
using util::json::Writer;

namespace pack {

void Entry::write(Writer& w) const {
  w.begin_object().key("id").string(id.to_hex()).key("offset").u64(offset).key("len").u64(len);
  w.end_object();
}

util::json::Result<Entry> Entry::read(const Value& v) {
  auto o = Object::of(v, "a pack entry");
  if (!o) return std::unexpected(o.error());
  auto id_value = o->need("id");
  if (!id_value) return std::unexpected(id_value.error());
  Entry e;
  FERNHOLD_READ_INTO(e.id, model::read_chunk_id(*id_value, "id"));
  FERNHOLD_READ_INTO(e.offset, o->u64("offset"));
  FERNHOLD_READ_INTO(e.len, o->u32("len"));
  return e;
}

namespace {

void write_entries(Writer& w, const std::vector<Entry>& entries) {
  w.begin_array();
  for (const Entry& e : entries)
    e.write(w);
  w.end_array();
}

}  // namespace

std::string entries_to_json(const std::vector<Entry>& entries) {
  Writer w;
  write_entries(w, entries);
  return w.take();
}

util::json::Result<std::vector<Entry>> entries_from_json(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v) return std::unexpected(v.error());
  // An empty array passes and gives an empty list; another JSON type is refused before its items
  // are walked.
  if (v->type() != Value::Type::Array) {
    return util::fail(
        util::Error(fmt::format("invalid {}, expected an array of entries", v->describe())));
  }
  std::vector<Entry> out;
  out.reserve(v->size());
  for (const Value item : v->items()) {
    auto e = Entry::read(item);
    if (!e) return std::unexpected(e.error());
    out.push_back(*e);
  }
  return out;
}

std::string toc_aad(std::string_view pack_key) {
  return fmt::format("{}#toc", pack_key);
}

}  // namespace pack

PackBuilder::Finished PackBuilder::finish(const Keys& keys, std::string_view pack_key) && {
  // The table has to be sealed while entries is still filled, because building the result moves
  // the list out.
  util::Bytes toc =
      keys.seal_meta(pack::toc_aad(pack_key), util::as_bytes(pack::entries_to_json(entries)));
  auto t = static_cast<uint32_t>(toc.size());
  Finished out{std::move(buf), std::move(entries)};
  out.bytes.reserve(out.bytes.size() + toc.size() + 4);
  out.bytes.insert(out.bytes.end(), toc.begin(), toc.end());
  // Lowest byte first, whatever the machine's byte order: a sealed table of 300 bytes (0x12C) ends
  // the pack with 44, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8)
    out.bytes.push_back(static_cast<uint8_t>(t >> shift));
  // A moved-from vector has unspecified content, so clearing is what makes the builder empty.
  buf.clear();
  entries.clear();
  return out;
}

void IndexSegment::write(Writer& w) const {
  w.begin_object().key("pack").string(pack).key("pack_len").u64(pack_len).key("entries");
  // Supplies the value of the entries key written just before.
  pack::write_entries(w, entries);
  w.key("at_ms").i64(at_ms).end_object();
}

util::json::Result<IndexSegment> IndexSegment::read(const Value& v) {
  auto o = Object::of(v, "an index segment");
  if (!o) return std::unexpected(o.error());
  IndexSegment s;
  FERNHOLD_READ_INTO(s.pack, o->str("pack"));
  FERNHOLD_READ_INTO(s.pack_len, o->u64("pack_len"));
  FERNHOLD_READ_INTO(s.entries, o->array<pack::Entry>("entries", pack::Entry::read));
  // A record without this field reads as 0, the value of a pack not yet uploaded.
  FERNHOLD_READ_INTO(s.at_ms, o->i64_or("at_ms", 0));
  return s;
}

std::string IndexSegment::to_json() const {
  return record_json::compact(*this);
}

util::json::Result<IndexSegment> IndexSegment::from_json(std::string_view text) {
  return record_json::parse<IndexSegment>(text);
}

}  // namespace fernhold::store
