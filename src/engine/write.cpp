// Writing received versions into the folder: content copied from a file
// here that holds it, else restored from the vault, always through a
// temporary beside the target that takes the target's name in one step.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <optional>
#include <thread>

#include "engine/engine.h"
#include "engine/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "util/hex.h"

namespace fernhold::engine {
namespace {

using platform::Entry;
using platform::Folder;

constexpr std::string_view kFolderMoved = "its folder was moved while it was written";

// Fills a temporary while hashing what it writes.
class HashingTemp final : public gentle::Sink {
 public:
  explicit HashingTemp(platform::TempFile& temp) : temp_(temp) {}
  util::Result<void> write_all(util::ByteView block) override {
    if (auto w = temp_.write_all(block); !w) return w;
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

util::Result<const Folder*> Writeout::folder(std::string_view rel, bool create) {
  if (rel.empty()) return &root_;
  if (auto it = open_.find(rel); it != open_.end()) return &it->second;
  auto dir = root_.folder(rel, create);
  if (!dir) return util::fail(std::move(dir.error()));
  // Nodes stay where they are as the map grows.
  return &open_.emplace(std::string(rel), std::move(*dir)).first->second;
}

util::Result<const Folder*> Writeout::parent_of(std::string_view rel, bool create) {
  const std::string_view parent = parent_rel(rel);
  auto dir = folder(parent, create);
  // A sweep that fails leaves leftovers: they cost space, nothing else.
  if (dir && swept_.emplace(parent).second) (void)(*dir)->remove_stale_temporaries();
  return dir;
}

util::Result<Entry> Writeout::stat(std::string_view rel) {
  auto dir = folder(parent_rel(rel), false);
  if (!dir) {
    if (dir.error().not_found() || dir.error().code() == std::errc::not_a_directory) {
      return Entry{};
    }
    return util::fail(std::move(dir.error()));
  }
  return (*dir)->stat(name_rel(rel));
}

Writeout::~Writeout() {
  if (publishing) publishing->thread.join();
  {
    std::lock_guard lock(fill_mutex_);
    closing_ = true;
  }
  fill_wanted_.notify_all();
  for (std::thread& t : fill_threads_)
    t.join();
}

void Writeout::forget_folders() {
  wait_fills();
  open_.clear();
}

void Writeout::start_fill(Fill& fill) {
  {
    std::lock_guard lock(fill_mutex_);
    fills_.push_back(&fill);
  }
  fill_wanted_.notify_one();
  if (fill_threads_.empty()) {
    for (size_t i = 0; i < kFillThreads; ++i)
      fill_threads_.push_back(platform::start_thread("fetch", [this] { fill_loop(); }));
  }
}

bool Writeout::fills_idle() const {
  return fills_.empty() && filling_ == 0;
}

void Writeout::wait_fills() {
  std::unique_lock lock(fill_mutex_);
  fills_done_.wait(lock, [&] { return fills_idle(); });
}

bool Writeout::wait_fills_for(std::chrono::nanoseconds limit) {
  std::unique_lock lock(fill_mutex_);
  return fills_done_.wait_for(lock, limit, [&] { return fills_idle(); });
}

void Writeout::fill_loop() {
  std::unique_lock lock(fill_mutex_);
  for (;;) {
    fill_wanted_.wait(lock, [&] { return closing_ || !fills_.empty(); });
    // Queued fills are done before the threads end.
    if (fills_.empty()) return;
    Fill* fill = fills_.front();
    fills_.pop_front();
    ++filling_;
    lock.unlock();
    // A fill that throws fails alone; the flush still hears of it.
    try {
      run_fill(*fill);
    } catch (const std::exception& e) {
      fill->temp.reset();
      fill->error = e.what();
    }
    lock.lock();
    --filling_;
    if (fills_idle()) fills_done_.notify_all();
  }
}

std::expected<platform::TempFile, std::string> Writeout::fetch_into(const Folder& dir,
                                                                    const FileVersion& version) {
  auto temp = dir.temp();
  if (!temp) return std::unexpected(temp.error().to_string());
  if (auto w = fetcher_.write_to(version, temp->fd()); !w) {
    return std::unexpected(w.error().to_string());
  }
  return std::move(*temp);
}

void Writeout::run_fill(Fill& fill) {
  auto temp = fetch_into(*fill.dir, fill.version);
  if (!temp) {
    fill.error = std::move(temp.error());
    return;
  }
  auto written = platform::status(temp->fd());
  if (!written) {
    fill.error = written.error().to_string();
    return;
  }
  temp->start_writeback();
  fill.written = *written;
  fill.temp.emplace(std::move(*temp));
}

bool Writeout::batch_full() const {
  return files->full(fetching, fetch_bytes);
}

bool Writeout::no_room_for(uint64_t bytes) const {
  const bool empty = files->size() == 0 && fetching == 0;
  return !empty && files->full(fetching + 1, fetch_bytes + bytes);
}

// ---- writing ----

std::expected<std::optional<Prepared>, std::string> Engine::copy_from_here(
    const FileVersion& version, std::string_view path, Writeout& out) {
  const Hash wanted = util::parse_hash(version.hash);
  auto sources = state.with_hash(wanted);
  if (!sources) return std::unexpected(sources.error().message());

  // A file here with the same content spares the download; one edited since
  // it was recorded is passed over before a byte is read.
  for (const auto& [source, stamp] : *sources) {
    const std::filesystem::path abs_source = abs(source);
    auto st = platform::status(abs_source);
    if (!st || st->size != stamp.size || st->modified.ns() != stamp.modified_ns) continue;
    auto dir = out.parent_of(path, true);
    if (!dir) return std::unexpected(dir.error().to_string());
    auto temp = (*dir)->temp();
    if (!temp) return std::unexpected(temp.error().to_string());
    HashingTemp sink(*temp);
    auto read = read_file(abs_source, sink);
    if (!read || !read->is<gentle::Outcome::Complete>() || sink.digest() != wanted) continue;
    if (version.modified_ns > 0) {
      // Best effort: the content is what counts.
      (void)platform::set_modified(
          temp->fd(), util::FileTime{version.modified_ns / 1'000'000'000,
                                     static_cast<uint32_t>(version.modified_ns % 1'000'000'000)});
    }
    return Prepared{std::string(name_rel(path)), std::move(*temp)};
  }
  return std::nullopt;
}

std::expected<Prepared, std::string> Engine::prepare_content(const FileVersion& version,
                                                             std::string_view path, Writeout& out) {
  auto copied = copy_from_here(version, path, out);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (*copied) return std::move(**copied);
  auto dir = out.parent_of(path, true);
  if (!dir) return std::unexpected(dir.error().to_string());
  auto temp = out.fetch_into(**dir, version);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return Prepared{std::string(name_rel(path)), std::move(*temp)};
}

ApplyResult Engine::publish_at(platform::FileBatch& files, size_t index, std::string_view name,
                               std::string_view path, const Entry& seen) {
  if (before_publish) before_publish(path);
  // An edit saved while the content was being fetched is never overwritten:
  // the row waits, the edit is captured, and the two are reconciled.
  auto now_there = files.stat(index, name);
  if (!now_there || !unchanged(*now_there, seen)) return retry(kFileChanging);
  const platform::Replace how =
      seen.type == Entry::Type::None ? platform::Replace::No : platform::Replace::Yes;
  auto published = files.publish(index, name, how);
  if (!published) return retry(kFileInUse);
  if (!*published) return retry(kFileChanging);
  return done();
}

std::expected<size_t, std::string> Engine::add_file(platform::TempFile temp, Writeout& out) {
  auto st = platform::status(temp.fd());
  if (!st) return std::unexpected(st.error().to_string());
  // A large file here would leave no room for the contents still being
  // fetched: it goes into the next batch instead.
  if (out.no_room_for(st->size)) flush_batch(out);
  const size_t index = out.files->size();
  if (auto added = out.files->add(std::move(temp)); !added) {
    return std::unexpected(added.error().to_string());
  }
  return index;
}

ApplyResult Engine::publish(Prepared prepared, std::string_view path, const Entry& seen,
                            Writeout& out) {
  auto index = add_file(std::move(prepared.temp), out);
  if (!index) return std::unexpected(std::move(index.error()));
  return publish_at(*out.files, *index, prepared.name, path, seen);
}

ApplyResult Engine::put_content(const FileVersion& version, std::string_view path,
                                const Entry& seen, Writeout& out) {
  auto prepared = prepare_content(version, path, out);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return publish(std::move(*prepared), path, seen, out);
}

ApplyResult Engine::record_written(const FileVersion& version, const Origin& origin,
                                   const platform::FileStatus& written) {
  const std::string recorded = match_case(version.path);
  if (auto r = state.applied(recorded, static_cast<int64_t>(written.size), written.modified.ns(),
                             util::parse_hash(version.hash), origin);
      !r) {
    return std::unexpected(r.error().message());
  }
  remember_written(recorded, written.size, written.modified.ns());
  report(Activity::AppliedChange{version.path, name_of(version.author), false});
  return done();
}

ApplyResult Engine::write_here(const FileVersion& version, const Origin& origin, const Entry& seen,
                               Writeout& out) {
  auto copied = copy_from_here(version, version.path, out);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // The folder the file goes in, the one the copy above was made in.
  auto dir = out.parent_of(version.path, true);
  if (!dir) return std::unexpected(dir.error().to_string());
  auto folder = (*dir)->stat(".");
  if (!folder) return std::unexpected(folder.error().to_string());
  if (!*copied) {
    // From the vault, on a fill thread while the pass goes on.
    auto fill = std::make_unique<Fill>(Fill{*dir, version, {}, {}, {}});
    out.start_fill(*fill);
    out.pending_paths.insert(version.path);
    out.pending.push_back(Pending{0,
                                  0,
                                  version,
                                  origin,
                                  seen,
                                  std::string(name_rel(version.path)),
                                  0,
                                  {},
                                  std::move(fill),
                                  *folder});
    ++out.fetching;
    out.fetch_bytes += std::min(version.size, Writeout::kBatch.bytes);
    return Applied{Applied::Staged{}};
  }
  Prepared& prepared = **copied;
  // What is recorded once the file has its name; nothing changes it meanwhile.
  auto written = platform::status(prepared.temp.fd());
  if (!written) return std::unexpected(written.error().to_string());
  if (before_staging) before_staging(version.path, prepared.temp.fd());
  auto index = add_file(std::move(prepared.temp), out);
  if (!index) return std::unexpected(std::move(index.error()));
  out.pending_paths.insert(version.path);
  out.pending.push_back(Pending{
      0, 0, version, origin, seen, std::move(prepared.name), *index, *written, {}, *folder});
  return Applied{Applied::Staged{}};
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

void Engine::wait_in_pass(Writeout& out,
                          const std::function<bool(std::chrono::nanoseconds)>& wait_for,
                          const std::function<void()>& wait) {
  if (!out.in_transaction) return wait();
  const auto held = since(now(), out.transaction_began);
  if (wait_for(std::max<std::chrono::nanoseconds>(kApplyBudget - held, {}))) return;
  // What was decided so far is kept; the rows after the wait go into a
  // new transaction.
  reported_ok(state.commit(), "applying");
  wait();
  begin_pass_transaction(out);
}

void Engine::begin_pass_transaction(Writeout& out) {
  // Without a transaction each write commits on its own.
  out.in_transaction = reported_ok(state.begin(), "applying");
  out.transaction_began = now();
}

std::vector<ApplyResult> Engine::stage_fills(std::vector<Pending>& batch, Writeout& out) {
  wait_in_pass(
      out, [&](std::chrono::nanoseconds limit) { return out.wait_fills_for(limit); },
      [&] { out.wait_fills(); });
  std::vector<ApplyResult> outcomes(batch.size(), done());
  for (size_t i = 0; i < batch.size(); ++i) {
    Pending& p = batch[i];
    if (!p.fill) continue;
    const std::unique_ptr<Fill> fill = std::move(p.fill);
    if (fill->error) {
      outcomes[i] = std::unexpected(std::move(*fill->error));
      continue;
    }
    p.written = fill->written;
    if (before_staging) before_staging(p.version.path, fill->temp->fd());
    p.index = out.files->size();
    if (auto added = out.files->add(std::move(*fill->temp)); !added) {
      outcomes[i] = std::unexpected(added.error().to_string());
    }
  }
  return outcomes;
}

void Engine::flush_batch(Writeout& out) {
  auto job = std::make_unique<Publishing>();
  job->batch = std::exchange(out.pending, {});
  job->outcomes = stage_fills(job->batch, out);
  // One batch is published at a time.
  finish_publishing(out);
  job->files = std::exchange(out.files, std::make_unique<platform::FileBatch>(Writeout::kBatch));
  out.forget_folders();
  out.fetching = 0;
  out.fetch_bytes = 0;
  Publishing& started = *job;
  started.thread = platform::start_thread("publish", [this, &started] {
    publish_batch(started);
    started.published.set_value();
  });
  out.publishing = std::move(job);
}

void Engine::publish_batch(Publishing& job) {
  // Contents on disk before any name; after a failure nothing is published
  // and every row is tried again later.
  if (auto flushed = job.files->flush(); !flushed) {
    job.flush_error = flushed.error().to_string();
    job.files->clear();
    return;
  }
  for (size_t i = 0; i < job.batch.size(); ++i) {
    const Pending& p = job.batch[i];
    if (job.outcomes[i]) {
      job.outcomes[i] = publish_at(*job.files, p.index, p.name, p.version.path, p.seen);
    }
  }
  job.files->clear();
  // The new names on disk too before the rows say the versions are here; a
  // row whose name may not be retries (and finds its file in place).
  if (auto names = job.files->flush(); !names) job.names_error = names.error().to_string();
}

void Engine::finish_publishing(Writeout& out) {
  if (!out.publishing) return;
  const std::unique_ptr<Publishing> job = std::move(out.publishing);
  wait_in_pass(
      out,
      [&](std::chrono::nanoseconds limit) {
        return job->done.wait_for(limit) == std::future_status::ready;
      },
      [&] { job->thread.join(); });
  if (job->thread.joinable()) job->thread.join();
  std::vector<ApplyResult>& outcomes = job->outcomes;
  // Folder -> what its path reaches from the root now, looked up once.
  std::map<std::string, std::optional<Entry>, std::less<>> reached;
  // Whether the file's folder still lies in the synced folder under its
  // path: the user may have moved it away while the file was written into
  // it. A file taken as applied there would be found missing here and its
  // deletion sent, so it is written again instead.
  auto still_there = [&](const Pending& p) {
    const std::string_view parent = parent_rel(p.version.path);
    if (parent.empty()) return true;
    auto it = reached.find(parent);
    if (it == reached.end()) {
      std::optional<Entry> now;
      if (auto dir = out.root().folder(parent, false)) {
        if (auto st = dir->stat("."); st) now = *st;
      }
      it = reached.emplace(std::string(parent), now).first;
    }
    return it->second && it->second->device == p.folder.device &&
           it->second->inode == p.folder.inode;
  };
  for (size_t i = 0; i < job->batch.size(); ++i) {
    const Pending& p = job->batch[i];
    out.pending_paths.erase(p.version.path);
    ApplyResult& outcome = outcomes[i];
    if (job->flush_error) {
      if (outcome) outcome = std::unexpected(*job->flush_error);
    } else if (outcome && outcome->is<Applied::Done>()) {
      if (job->names_error) {
        outcome = std::unexpected(*job->names_error);
      } else if (!still_there(p)) {
        outcome = retry(kFolderMoved);
      } else {
        outcome = record_written(p.version, p.origin, p.written);
      }
      // Recorded with the received version's own vector: nothing to collapse.
      if (outcome && outcome->is<Applied::Done>() && p.origin.vv != p.version.vv) {
        collapse(p.version.path, p.version.vv);
      }
    }
    settle_row(p.row, p.attempts, p.version.path, outcome);
  }
  if (job->batch.empty()) {
    if (const auto& error = job->flush_error ? job->flush_error : job->names_error) {
      report(Activity::Error{"", *error});
    }
  }
}

}  // namespace fernhold::engine
