// What a version received from another device does to the local file:
// write it, delete the file, only record it, merge two edits, or keep both
// with one of them as a conflict copy.

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/merge.h"
#include "engine/paths.h"
#include "engine/stage.h"
#include "store/vv.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

using platform::Entry;

constexpr std::string_view kFolderHere = "a folder has that name on this device";
// Numbered names a conflict copy tries once its own name is taken.
constexpr unsigned kCopyNumbers = 100;

std::unexpected<std::string> db_error(const DbError& e) {
  return std::unexpected(e.message());
}

}  // namespace

bool Engine::in_git_here(std::string_view path, const std::optional<GitTag>& git) {
  if (!git || !git->blob) return false;
  std::optional<std::string> repo = repo_of(path);
  return repo && git::has_object(abs(*repo), *git->blob);
}

ApplyResult Engine::apply_newer(const FileVersion& v, const std::optional<Record>& local,
                                store::vv::Order order, Writeout& out) {
  const std::string& path = v.path;
  const Origin origin{store::vv::merge(local ? local->origin.vv : VersionVector{}, v.vv), v.author,
                      v.at_ms, v.git};
  const Hash incoming_hash = util::parse_hash(v.hash);

  auto record_deletion = [&](const Origin& o) -> ApplyResult {
    if (auto r = state.applied_delete(path, o); !r) return db_error(r.error());
    return done();
  };
  auto absorb = [&]() -> ApplyResult {
    if (auto r = state.merge_vv(path, v.vv); !r) return db_error(r.error());
    return done();
  };
  auto record_content = [&](const Entry& disk, const Hash& hash) -> ApplyResult {
    if (auto r = state.applied(match_case(path), static_cast<int64_t>(disk.size), disk.modified_ns,
                               hash, origin);
        !r) {
      return db_error(r.error());
    }
    return done();
  };

  // Where a conflict copy of `content` goes. A copy never replaces a file:
  // when another file has the copy's name, the copy takes the first
  // numbered name that is free, or that holds the content already
  // (`holds`). None when nothing will do for now.
  struct CopyPlace {
    std::string name;
    bool holds = false;
  };
  auto copy_place = [&](const std::string& wanted,
                        const Hash& content) -> std::optional<CopyPlace> {
    for (unsigned n = 1; n <= kCopyNumbers; ++n) {
      std::string name = n == 1 ? wanted : sync::numbered_name(wanted, n);
      auto there = out.stat(name);
      if (!there) return std::nullopt;
      if (there->type == Entry::Type::None) return CopyPlace{std::move(name), false};
      if (there->type == Entry::Type::File && sync::hash_file(abs(name)) == content) {
        return CopyPlace{std::move(name), true};
      }
    }
    return std::nullopt;
  };

  auto seen = out.stat(path);
  if (!seen) {
    if (seen.error().code() == std::errc::too_many_symbolic_link_levels) {
      report(Activity::Skipped{path, seen.error().message()});
      return done();
    }
    return std::unexpected(seen.error().to_string());
  }

  // Plain application of a newer version.
  auto plain = [&]() -> ApplyResult {
    if (!v.deleted) return write_here(v, origin, *seen, out);
    if (seen->type != Entry::Type::None) {
      auto dir = out.parent_of(path, false);
      if (!dir) return retry(kFileInUse);
      // An edit saved since the decision is kept.
      auto now_there = (*dir)->stat(name_rel(path));
      if (!now_there || *now_there != *seen) return retry(kFileChanging);
      if (!(*dir)->remove(name_rel(path), false)) return retry(kFileInUse);
      // Folders left empty go too, nearest first; never the folder root.
      for (std::string_view d = parent_rel(path); !d.empty(); d = parent_rel(d)) {
        auto above = out.root().folder(std::string(parent_rel(d)), false);
        if (!above) break;
        auto removed = above->remove(name_rel(d), true);
        if (!removed || !*removed) break;
        out.forget_folders();
      }
    }
    if (auto r = state.applied_delete(path, origin); !r) return db_error(r.error());
    report(Activity::AppliedChange{path, name_of(v.author), true});
    return done();
  };

  // Both sides changed: merge small texts, else keep both.
  auto both_live = [&]() -> ApplyResult {
    const Record& ours = *local;
    const bool theirs_keep = sync::theirs_keeps_the_name(v, ours);
    std::optional<util::Bytes> merged;
    std::optional<util::Bytes> mine;
    if (ours.size <= merge::kMaxMerge && v.size <= merge::kMaxMerge) {
      auto base = state.common_base(path, ours.origin.vv, v.vv);
      if (!base) return db_error(base.error());
      // Under one vector with two contents, a version with that vector is
      // one of the two, never their base.
      if (*base && (*base)->size <= merge::kMaxMerge && (*base)->vv != v.vv) {
        auto base_bytes = out.fetcher().read((*base)->to_file_version());
        if (base_bytes) {
          auto theirs = out.fetcher().read(v);
          if (!theirs) return std::unexpected(theirs.error().to_string());
          mine = sync::read_all(abs(path));
          if (!mine || util::blake3::hash(*mine) != ours.hash) return retry(kFileChanging);
          merged = theirs_keep ? merge::merge(*base_bytes, *theirs, *mine)
                               : merge::merge(*base_bytes, *mine, *theirs);
        }
      }
    }
    if (merged) {
      if (*merged != *mine) {
        auto dir = out.parent_of(path, false);
        if (!dir) return std::unexpected(dir.error().to_string());
        auto temp = (*dir)->temp();
        if (!temp) return std::unexpected(temp.error().to_string());
        if (auto w = temp->write_all(*merged); !w) return std::unexpected(w.error().to_string());
        auto published =
            publish(Prepared{std::string(name_rel(path)), std::move(*temp)}, path, *seen, out);
        if (!published || !published->is<Applied::Done>()) return published;
      }
      if (auto r = absorb(); !r) return r;
      report(Activity::Merged{path, name_of(v.author)});
      return done();
    }

    if (theirs_keep) {
      // The local content is committed here: git keeps it, no copy needed.
      if (in_git_here(path, ours.origin.git)) return write_here(v, origin, *seen, out);
      auto place = copy_place(
          sync::conflict_name(path, name_of(ours.origin.author), ours.origin.at_ms), ours.hash);
      if (!place) return retry(kFileInUse);
      // A copy that holds our content already keeps it.
      if (place->holds) {
        report(Activity::Conflict{path, place->name});
        return write_here(v, origin, *seen, out);
      }
      auto dir = out.parent_of(path, false);
      if (!dir) return retry(kFileInUse);
      auto moved =
          (*dir)->rename(name_rel(path), **dir, name_rel(place->name), platform::Replace::No);
      if (!moved || !*moved) return retry(kFileInUse);
      own_copies.insert(place->name);
      report(Activity::Conflict{path, place->name});
      return write_here(v, origin, Entry{}, out);
    }
    if (in_git_here(path, v.git)) return absorb();
    auto place = copy_place(sync::conflict_name(path, name_of(v.author), v.at_ms), incoming_hash);
    if (!place) return retry(kFileInUse);
    if (!place->holds) {
      auto written = write_copy(v, place->name, out);
      if (!written || !written->is<Applied::Done>()) return written;
      own_copies.insert(place->name);
    }
    report(Activity::Conflict{path, place->name});
    return absorb();
  };

  // The local record holds, and the disk agrees with it.
  auto agreed = [&]() -> ApplyResult {
    if (order != store::vv::Order::concurrent) return plain();
    if (local->deleted && !v.deleted) return write_here(v, origin, *seen, out);
    if (local->deleted) {
      return record_deletion(
          Origin{origin.vv, local->origin.author, local->origin.at_ms, local->origin.git});
    }
    // Kept here; once uploaded with the absorbed vector it returns to the
    // other devices.
    if (v.deleted) return absorb();
    return both_live();
  };

  if (seen->type == Entry::Type::None) {
    if (!local) return plain();
    if (local->deleted) return agreed();
    if (v.deleted) return record_deletion(origin);
    return write_here(v, origin, *seen, out);
  }
  if (seen->type == Entry::Type::Folder) {
    report(Activity::Skipped{path, std::string(kFolderHere)});
    return done();
  }

  if (local && !local->deleted && local->size == seen->size &&
      local->modified_ns == seen->modified_ns) {
    // The disk holds the recorded version.
    if (!v.deleted && !v.hash.empty() && incoming_hash == local->hash) {
      return record_content(*seen, local->hash);
    }
    return agreed();
  }

  std::optional<Hash> disk = sync::hash_file(abs(path));
  if (!disk) return retry(kFileInUse);
  if (!v.deleted && incoming_hash == *disk) return record_content(*seen, *disk);
  if (!local || local->deleted || local->hash != *disk) {
    // A version this one replaces, exactly as writing it here left it (its
    // content and its time), newer than the record: the application ended
    // after the file took its name and before its row was written. It is
    // no edit made here, so the incoming version goes as it would over its
    // record; a copy or a capture would bring the old version back.
    auto rows = state.versions_of(path);
    if (!rows) return db_error(rows.error());
    const std::string hex = util::to_hex(*disk);
    for (const VersionRow& r : *rows) {
      if (r.deleted || r.hash != hex || r.modified_ns != seen->modified_ns) continue;
      if (store::vv::compare(r.vv, v.vv) != store::vv::Order::behind) continue;
      if (local && store::vv::compare(local->origin.vv, r.vv) != store::vv::Order::behind) continue;
      return plain();
    }
  }
  if (v.deleted && !local) {
    // A file here that was never recorded stays, and is captured.
    if (auto r = state.awaiting_capture(path, origin); !r) return db_error(r.error());
    return done();
  }
  if (!local) return Applied{Applied::LocalFirst{}};
  if (local->deleted || local->hash != *disk) {
    // An edit here not yet captured goes first; a deletion never removes it.
    if (!v.deleted) return Applied{Applied::LocalFirst{}};
    return absorb();
  }
  if (!v.deleted && incoming_hash == local->hash) return record_content(*seen, local->hash);
  return agreed();
}

}  // namespace fernhold::engine
