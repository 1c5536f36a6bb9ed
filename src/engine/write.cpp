// Writing received versions into the folder: content copied from a file
// here that holds it, else restored from the vault, always through a
// temporary beside the target that takes the target's name in one step.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/engine.h"
#include "engine/paths.h"
#include "platform/paths.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

using platform::Entry;
using platform::Folder;

// Fills a temporary while hashing what it writes.
class HashingTemp final : public gentle::Sink {
 public:
  explicit HashingTemp(platform::TempFile& temp) : temp_(temp) {}
  std::expected<void, std::error_code> write_all(util::ByteView block) override {
    if (auto w = temp_.write_all(block); !w) return std::unexpected(w.error().code());
    hasher_.update(block);
    return {};
  }
  Hash digest() const { return hasher_.finalize(); }

 private:
  platform::TempFile& temp_;
  util::blake3::Hasher hasher_;
};

// Whether the name still holds what the decision saw: nothing, or the same
// file unchanged.
bool unchanged(const Entry& now, const Entry& seen) {
  if (seen.type == Entry::Type::None) return now.type == Entry::Type::None;
  return now.type == seen.type && now.size == seen.size && now.modified_ns == seen.modified_ns &&
         now.inode == seen.inode && now.device == seen.device;
}

}  // namespace

// ---- Writeout ----

util::Result<Folder> Writeout::parent_of(std::string_view rel, bool create) {
  const std::string parent(parent_rel(rel));
  auto dir = root_.folder(parent, create);
  // A sweep that fails leaves leftovers: they cost space, nothing else.
  if (dir && swept_.insert(parent).second) (void)dir->remove_stale_temporaries();
  return dir;
}

util::Result<Entry> Writeout::stat(std::string_view rel) {
  auto dir = root_.folder(std::string(parent_rel(rel)), false);
  if (!dir) {
    if (dir.error().not_found() || dir.error().code() == std::errc::not_a_directory) {
      return Entry{};
    }
    return util::fail(std::move(dir.error()));
  }
  return dir->stat(name_rel(rel));
}

// ---- writing ----

std::expected<Prepared, std::string> Engine::prepare_content(const FileVersion& version,
                                                             std::string_view path, Writeout& out) {
  auto dir = out.parent_of(path, true);
  if (!dir) return std::unexpected(dir.error().to_string());
  const Hash wanted = util::parse_hash(version.hash);
  auto sources = state.with_hash(wanted);
  if (!sources) return std::unexpected(sources.error().message);

  // A file here with the same content spares the download; one edited since
  // it was recorded is passed over before a byte is read.
  for (const auto& [source, stamp] : *sources) {
    const std::filesystem::path abs_source = abs(source);
    struct stat st;
    if (::stat(abs_source.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != stamp.size ||
        to_ns(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)) != stamp.modified_ns) {
      continue;
    }
    auto temp = dir->temp();
    if (!temp) return std::unexpected(temp.error().to_string());
    HashingTemp sink(*temp);
    auto read = read_file(abs_source, sink);
    if (!read || !read->is<gentle::Outcome::Complete>() || sink.digest() != wanted) continue;
    if (version.modified_ns > 0) {
      const timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(version.modified_ns / 1'000'000'000),
           static_cast<long>(version.modified_ns % 1'000'000'000)},
      };
      // Best effort: the content is what counts.
      (void)::futimens(temp->fd(), times);
    }
    return Prepared{std::move(*dir), std::string(name_rel(path)), std::move(*temp)};
  }

  auto temp = dir->temp();
  if (!temp) return std::unexpected(temp.error().to_string());
  if (auto w = out.fetcher().write_to(version, temp->fd()); !w) {
    return std::unexpected(w.error().to_string());
  }
  return Prepared{std::move(*dir), std::string(name_rel(path)), std::move(*temp)};
}

ApplyResult Engine::publish(Prepared& prepared, std::string_view path, const Entry& seen,
                            platform::Flush flush) {
  if (before_publish) before_publish(path);
  // An edit saved while the content was being fetched is never overwritten:
  // the row waits, the edit is captured, and the two are reconciled.
  auto now_there = prepared.dir.stat(prepared.name);
  if (!now_there || !unchanged(*now_there, seen)) return retry(kFileChanging);
  const platform::Replace how =
      seen.type == Entry::Type::None ? platform::Replace::No : platform::Replace::Yes;
  auto published = prepared.temp.publish(prepared.name, how, flush);
  if (!published) return retry(kFileInUse);
  if (!*published) return retry(kFileChanging);
  return done();
}

ApplyResult Engine::put_content(const FileVersion& version, std::string_view path,
                                const Entry& seen, Writeout& out) {
  auto prepared = prepare_content(version, path, out);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return publish(*prepared, path, seen, platform::Flush::Now);
}

ApplyResult Engine::record_written(const FileVersion& version, const Origin& origin,
                                   const Folder& dir, std::string_view name) {
  auto written = dir.stat(name);
  if (!written) return std::unexpected(written.error().to_string());
  const std::string recorded = match_case(version.path);
  if (auto r = state.applied(recorded, static_cast<int64_t>(written->size), written->modified_ns,
                             util::parse_hash(version.hash), origin);
      !r) {
    return std::unexpected(r.error().message);
  }
  report(Activity::AppliedChange{version.path, name_of(version.author), false});
  return done();
}

ApplyResult Engine::write_here(const FileVersion& version, const Origin& origin, const Entry& seen,
                               Writeout& out) {
  auto prepared = prepare_content(version, version.path, out);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (out.batching) {
    out.pending_bytes += version.size;
    out.pending_paths.insert(version.path);
    out.pending.push_back(Pending{0, 0, version, origin, seen, std::move(*prepared)});
    return Applied{Applied::Staged{}};
  }
  auto published = publish(*prepared, version.path, seen, platform::Flush::Now);
  if (!published || !published->is<Applied::Done>()) return published;
  return record_written(version, origin, prepared->dir, prepared->name);
}

ApplyResult Engine::write_copy(const FileVersion& version, std::string_view name, Writeout& out) {
  return put_content(version, name, Entry{}, out);
}

std::string Engine::match_case(std::string_view path) {
  if constexpr (!platform::paths_ignore_case) {
    return std::string(path);
  } else {
    auto disk = disk_case(root, path);
    if (!disk || *disk == path) return std::string(path);
    const std::vector<std::string_view> want = components(path);
    const std::vector<std::string_view> have = components(*disk);
    std::filesystem::path dir = root;
    std::string used;
    for (size_t i = 0; i < want.size() && i < have.size(); ++i) {
      std::string_view name = want[i];
      if (want[i] != have[i]) {
        std::error_code ec;
        std::filesystem::rename(dir / have[i], dir / want[i], ec);
        if (ec) name = have[i];
      }
      if (!used.empty()) used += '/';
      used += name;
      dir /= name;
    }
    return used;
  }
}

void Engine::flush_batch(Writeout& out) {
  if (out.pending.empty()) return;
  std::vector<Pending> batch = std::exchange(out.pending, {});
  out.pending_bytes = 0;
  out.pending_paths.clear();
  // One flush for the whole batch; without it each file is flushed as it
  // takes its name.
  const platform::Flush flush =
      out.root().flush_file_system() ? platform::Flush::Done : platform::Flush::Now;
  for (Pending& p : batch) {
    ApplyResult outcome = publish(p.prepared, p.version.path, p.seen, flush);
    if (outcome && outcome->is<Applied::Done>()) {
      outcome = record_written(p.version, p.origin, p.prepared.dir, p.prepared.name);
    }
    if (outcome && outcome->is<Applied::Done>()) collapse(p.version.path, p.version.vv);
    settle_row(p.row, p.attempts, p.version.path, outcome);
  }
}

}  // namespace fernhold::engine
