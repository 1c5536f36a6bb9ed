/*
 * Writes file versions into a vault through a background upload thread. Content is cut into
 * chunks, and those that the shared table does not know yet are sealed, on this thread or on seal
 * threads, and gathered in a pack. Full packs and commits become numbered jobs in a short queue,
 * from which the upload thread stores pack, index segment and journal segment in that order. The
 * thread reports back through events, and both sides keep the table of known chunks current under
 * its lock. A full queue makes the writer wait, which bounds memory; finish() ends the work in
 * order, while destruction cuts it short.
 */
#include "store/writer.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "platform/thread.h"
#include "store/layout.h"
#include "util/hex.h"

namespace fernhold::store {
namespace writer {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

std::vector<ChunkId> ids_of(const std::optional<PackUpload>& pack) {
  std::vector<ChunkId> ids;
  if (!pack) return ids;
  ids.reserve(pack->index.entries.size());
  for (const pack::Entry& e : pack->index.entries)
    ids.push_back(e.id);
  return ids;
}

// One attempt at a job. True when everything was stored, false when the
// journal segment was refused.
// `packed` holds the ids of the job's pack.
Result<bool> attempt(const Repo& vault, std::string_view device, const Job& job,
                     std::span<const ChunkId> packed, Shared& table, const util::Clock& clock) {
  // Only a journal refers to chunks that must exist, so a job that carries just a pack has nothing
  // to check.
  auto usable = [&]() -> Result<bool> {
    return job.journal ? table.check(vault, *job.journal, packed, clock) : Result<bool>(true);
  };
  // Asked before anything is stored, so that a job already known to be refused uploads no pack.
  if (auto ok = usable(); !ok || !*ok) return ok;
  if (job.pack) {
    // The order matters to readers, who list the journal before the index: whoever sees the
    // journal segment must also find the index, and through it the pack. A retry goes through the
    // same steps again under the same keys.
    if (auto r = vault.backend().put(job.pack->key, job.pack->object); !r)
      return fail(std::move(r.error()));
    // Stamped on a copy, so that each attempt records its own time and the job stays as it was for
    // the next one.
    IndexSegment index = job.pack->index;
    index.at_ms = clock.now_ms();
    if (auto r = vault.put_sealed(layout::index_key(device, job.seq), index); !r)
      return fail(std::move(r.error()));
  }
  // Cleanup may have condemned a pack while ours was being stored.
  if (auto ok = usable(); !ok || !*ok) return ok;
  if (job.journal) {
    if (auto r = vault.put_sealed(layout::journal_key(device, job.seq), *job.journal); !r)
      return fail(std::move(r.error()));
  }
  return true;
}

}  // namespace

// Doubles with each failure: 2 s after the first, 4 s after the second, 32 s after the fifth and
// 60 s from the sixth on. Limiting the exponent also keeps the shift defined for large counts.
util::Millis retry_wait(uint32_t failed) {
  // 2^6 s is already past the cap.
  return std::min<util::Millis>(std::chrono::seconds(uint64_t{1} << std::min(failed, 6u)), 60s);
}

// Waits for room until the deadline, or without limit when there is none. On any result but Ok the
// job is destroyed with its content, so the caller must note beforehand what it needs from it.
JobQueue::Sent JobQueue::send(Job job, std::optional<SteadyTime> deadline) {
  std::unique_lock lock(mu_);
  auto settled = [&] { return closed_ || gone_ || interrupted_ || jobs_.size() < capacity_; };
  if (deadline) {
    room_.wait_until(lock, *deadline, settled);
  } else {
    room_.wait(lock, settled);
  }
  // A closed queue refuses even when it has room. An interrupted one still accepts a job that
  // fits, since the interruption only ends the waiting.
  if (closed_ || gone_) return Sent::Closed;
  // Still full after the wait means either an interruption or a deadline that has passed.
  if (jobs_.size() >= capacity_) return interrupted_ ? Sent::Stopped : Sent::Full;
  jobs_.push_back(std::move(job));
  work_.notify_one();
  return Sent::Ok;
}

std::optional<Job> JobQueue::receive() {
  std::unique_lock lock(mu_);
  work_.wait(lock, [&] { return !jobs_.empty() || closed_ || gone_; });
  // After close() the queued jobs are still given out until none is left; after hang_up() nothing
  // is.
  if (gone_ || jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  room_.notify_all();
  return job;
}

void JobQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  work_.notify_all();
  room_.notify_all();
}

// For the receiving side when it ends. The flag is set before the queue is emptied, so no job can
// slip in afterwards, and the lock is released in between because drop_queued takes the same
// mutex.
void JobQueue::hang_up() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  drop_queued();
}

void JobQueue::drop_queued() {
  // Declared before the lock and so destroyed after it: the dropped packs, which can be large, are
  // freed without holding up the other threads.
  std::deque<Job> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(jobs_);
  room_.notify_all();
}

// Wakes only senders waiting for room. The receiver goes on and learns of a stop through the stop
// signal.
void JobQueue::interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  room_.notify_all();
}

bool JobQueue::full() const {
  std::lock_guard lock(mu_);
  return jobs_.size() >= capacity_;
}

size_t JobQueue::room() const {
  std::lock_guard lock(mu_);
  // Tested first because the sizes are unsigned and a difference below 0 would wrap.
  return jobs_.size() >= capacity_ ? 0 : capacity_ - jobs_.size();
}

// Repeats one job until it is stored or refused, both of which return true. False means that the
// writer was stopped after a failed attempt, and the job is given up.
bool upload(const Repo& vault, std::string_view device, Job job, Shared& table,
            util::StopSignal& stop, const util::Sender<Event>& events, const util::Clock& clock,
            util::Sleeper& sleeper) {
  std::vector<ChunkId> ids = ids_of(job.pack);
  for (uint32_t failed = 0;;) {
    auto stored = attempt(vault, device, job, ids, table, clock);
    if (stored) {
      std::vector<FileVersion> files;
      std::vector<RepoHead> repos;
      // Taken out of the job only now that no further attempt will need them.
      if (job.journal) {
        files = std::move(job.journal->files);
        repos = std::move(job.journal->repos);
      }
      if (*stored) {
        // The table is updated before the event goes out, so whoever acts on the event finds the
        // chunks confirmed.
        if (job.pack) table.with([&](Known& k) { k.confirm(job.pack->index.pack, ids); });
        events.send(Committed{std::move(files), std::move(ids), job.seq,
                              job.pack ? job.pack->object.size() : 0, job.journal.has_value(),
                              std::move(repos)});
      } else {
        // The pack may stay in the vault; cleanup will find it unused.
        table.with([&](Known& k) { k.forget(ids); });
        events.send(Rejected{std::move(files), job.seq, std::move(repos)});
      }
      return true;
    }
    ++failed;
    events.send(Failed{stored.error().to_string(), job.seq, failed});
    // sleep returns true when the stop signal cut it short. A stop before the first attempt does
    // not prevent that attempt.
    if (stop.stopped() || sleeper.sleep(retry_wait(failed), stop)) return false;
  }
}

Sealer::Sealer(RepoPtr repo, unsigned threads) : repo_(std::move(repo)) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.push_back(platform::start_thread("seal", [this] { work(); }));
}

// Each thread finishes the batch it holds and then leaves; batches still queued are not sealed, so
// nobody may be waiting for one.
Sealer::~Sealer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

// From here until the batch is done it belongs to a seal thread, and the caller must not touch its
// contents.
void Sealer::submit(std::shared_ptr<Sealing> s) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(s));
  }
  work_.notify_one();
}

void Sealer::wait(const Sealing& s) {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return s.done; });
}

bool Sealer::done(const Sealing& s) {
  std::lock_guard lock(mu_);
  return s.done;
}

void Sealer::work() {
  for (;;) {
    std::shared_ptr<Sealing> s;
    {
      std::unique_lock lock(mu_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      s = std::move(queue_.front());
      queue_.pop_front();
    }
    // A failure (memory) leaves the chunk to the writer, which seals it on
    // its own thread.
    bool failed = false;
    try {
      // The sum of the chunks' upper bounds, so the buffer is allocated once and does not grow
      // while sealing.
      s->sealed.reserve(s->bound);
      for (Sealing::Chunk& c : s->chunks) {
        c.sealed_at = s->sealed.size();
        repo_->keys().seal_chunk_to(s->sealed, c.id, s->plain_of(c));
        c.sealed_len = s->sealed.size() - c.sealed_at;
      }
      // Freed only after the whole batch succeeded: on a failure pack_sealed still needs the plain
      // content.
      util::Bytes().swap(s->plain);
    } catch (...) {
      failed = true;
    }
    {
      // The sealing itself runs without the lock. Setting `done` under it publishes the results to
      // whoever reads the flag through wait() or done().
      std::lock_guard lock(mu_);
      s->failed = failed;
      s->done = true;
    }
    // Waiters each wait for a particular batch, so waking just one could wake the wrong one.
    done_.notify_all();
  }
}

void Sealing::add(const ChunkId& id, util::ByteView data, uint64_t data_bound) {
  // Records an offset, not a pointer, since `plain` may move as it grows. It must be read before
  // the insertion below.
  chunks.push_back(Chunk{.id = id, .plain_at = plain.size(), .plain_len = data.size()});
  plain.insert(plain.end(), data.begin(), data.end());
  bound += data_bound;
}

unsigned default_seal_threads() {
  // Leaves one core for the rest: 4 cores give 3 threads, 2 give 1, and 16 are held to 3. An
  // unknown count is reported as 0 and gives 1.
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 3u);
}

}  // namespace writer

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A pack is closed once its sealed chunks reach this.
constexpr size_t kPackTarget = 16 * 1024 * 1024;
// Together with the job being uploaded and the pack still open, this allows about four packs in
// memory at a time.
constexpr size_t kJobQueueCapacity = 2;
// Room for a full pack and one more largest chunk, so that the buffer never
// moves while it fills.
constexpr size_t kPackReserve = kPackTarget + chunk::kMaxSize + 4096;
// At most this much content waits for the seal threads or to be packed.
constexpr uint64_t kSealAhead = 16 * 1024 * 1024;
// Chunks go to the seal threads in hand-overs of about this much content.
constexpr size_t kSealBatch = 256 * 1024;

// The most a chunk of `len` bytes takes sealed: stored uncompressed, with its
// kind byte and the envelope.
uint64_t sealed_bound(uint64_t len) {
  return len + format::kEnvelopeOverhead + 1;
}

// Everything the upload thread holds; shared with the writer, never with
// the writer object itself, which may move.
struct UploadThread {
  RepoPtr repo;
  std::string device;
  std::shared_ptr<Shared> table;
  // Set from the writer's side to end the retries; `ended` below goes the other way and tells the
  // writer that the thread is finished.
  std::shared_ptr<util::StopSignal> stop;
  std::shared_ptr<writer::JobQueue> jobs;
  util::Sender<writer::Event> events;
  std::shared_ptr<util::StopSignal> ended;
  // Files in jobs handed over but not yet settled: send() adds them and the loop below takes them
  // away.
  std::shared_ptr<std::atomic<size_t>> in_flight;
  WriterTiming timing;

  void operator()() const {
    // However the loop ends (an escaping exception included, which the
    // thread's guard reports), the writer sees the thread gone and its
    // hand-overs fail with `Stopped`.
    struct Ending {
      const UploadThread& t;
      ~Ending() {
        // The queue is shut before `ended` is raised, so whoever sees the thread ended also finds
        // the queue refusing jobs.
        t.jobs->hang_up();
        t.ended->stop();
      }
    } ending{*this};
    while (auto job = jobs->receive()) {
      // Counted before the job is moved into upload.
      size_t files = job->journal ? job->journal->files.size() : 0;
      if (!writer::upload(*repo, device, std::move(*job), *table, *stop, events, *timing.clock,
                          *timing.sleeper)) {
        // The files of this job stay in the count, since they were neither committed nor refused.
        break;
      }
      *in_flight -= files;
    }
  }
};

}  // namespace

// Both steps are needed: the signal ends the upload thread's wait between retries, and the
// interruption wakes a writer blocked on a full queue.
void Writer::StopHandle::stop() const {
  signal_->stop();
  jobs_->interrupt();
}

Writer::Writer(RepoPtr repo, std::string device, WriterTiming timing, uint64_t next_seq,
               std::shared_ptr<Shared> shared, util::Receiver<writer::Event> events)
    : repo_(std::move(repo)),
      device_(std::move(device)),
      timing_(timing),
      shared_(std::move(shared)),
      jobs_(std::make_shared<writer::JobQueue>(kJobQueueCapacity)),
      events_(std::move(events)),
      stop_(std::make_shared<util::StopSignal>()),
      ended_(std::make_shared<util::StopSignal>()),
      in_flight_(std::make_shared<std::atomic<size_t>>(0)),
      next_seq_(next_seq) {}

Result<Writer> Writer::start(RepoPtr repo, std::string device,
                             const std::unordered_set<ChunkId>& known, WriterTiming timing,
                             unsigned seal_threads) {
  std::vector<std::string> keys;
  // Both kinds share one sequence. A pack sent without a journal leaves only an index segment
  // under its number, so looking at the journal alone could give a number out twice.
  for (const std::string& prefix : {layout::journal_prefix(device), layout::index_prefix(device)}) {
    auto listed = repo->backend().list(prefix);
    if (!listed) return fail(std::move(listed.error()));
    keys.insert(keys.end(), std::make_move_iterator(listed->begin()),
                std::make_move_iterator(listed->end()));
  }
  Known table;
  table.chunks.reserve(known.size());
  for (const ChunkId& id : known)
    table.own(id);
  table.seeded = known;

  uint64_t next = layout::next_seq(keys);
  auto [sender, receiver] = util::channel<writer::Event>();
  Writer w(std::move(repo), std::move(device), timing, next,
           std::make_shared<Shared>(std::move(table)), std::move(receiver));
  try {
    // The thread gets copies of the shared pointers and no reference to `w`, so `w` may be moved
    // to the caller while it runs.
    w.thread_ = platform::start_thread(
        "upload", UploadThread{w.repo_, w.device_, w.shared_, w.stop_, w.jobs_, std::move(sender),
                               w.ended_, w.in_flight_, w.timing_});
    if (seal_threads > 0) w.sealer_ = std::make_unique<writer::Sealer>(w.repo_, seal_threads);
  } catch (const std::system_error& e) {
    return fail(Error::io(e.code()));
  }
  return w;
}

Writer::~Writer() {
  stop_and_join();
}

// The signal comes first, so that the thread does not go on retrying, and closing then lets it
// leave once the queue is empty. Jobs still queued are tried once each until one fails. A second
// call finds nothing to join.
void Writer::stop_and_join() {
  if (!stop_) return;  // moved from
  stop_handle().stop();
  jobs_->close();
  if (thread_.joinable()) thread_.join();
}

void Writer::mark_pending() {
  // Keeps the time of the oldest uncommitted change; later ones do not push the commit back.
  if (!pending_since_) pending_since_ = timing_.clock->steady();
}

// Returns the upper bound in sealed bytes of the chunks that were new, so 0 when the table knew
// them all. On an error no version is recorded, though chunks already claimed may still go out in
// a pack.
Result<uint64_t> Writer::add_file(const writer::Meta& meta, writer::Content content) {
  std::vector<ChunkId> ids;
  uint64_t added = 0;
  auto add = [&](util::ByteView data) -> Result<void> {
    const Keys& keys = repo_->keys();
    ChunkId id = keys.chunk_id(data);
    // Noted before the claim, so a chunk that is known, or repeated within the file, still takes
    // its place in the file's list.
    ids.push_back(id);
    if (!shared_->with([&](Known& k) { return k.claim(id); })) return {};
    added += sealed_bound(data.size());
    if (sealer_) return seal_later(id, data);
    auto n = seal_here(id, data);
    if (!n) return fail(std::move(n.error()));
    return {};
  };
  if (auto* buffer = std::get_if<writer::Content::Buffer>(&content.source)) {
    for (util::ByteView piece : chunk::split(buffer->data))
      if (auto r = add(piece); !r) return fail(std::move(r.error()));
  } else {
    chunk::Stream chunks(std::move(std::get<writer::Content::Reader>(content.source).read));
    for (;;) {
      auto next = chunks.next();
      if (!next) return fail(std::move(next.error()));
      if (!*next) break;
      if (auto r = add(**next); !r) return fail(std::move(r.error()));
    }
  }
  // Recorded only after its last chunk was added. As jobs are uploaded in order and commit packs
  // all waiting chunks first, the journal segment never precedes the chunks it names.
  files_.push_back(FileVersion{.path = std::string(meta.path),
                               .size = meta.size,
                               .modified_ns = meta.modified_ns,
                               .hash = util::to_hex(meta.hash),
                               .chunks = std::move(ids),
                               .deleted = false,
                               .at_ms = meta.at_ms,
                               .vv = meta.vv,
                               .author = device_,
                               .git = meta.git});
  mark_pending();
  return added;
}

Result<uint64_t> Writer::add_chunk(util::ByteView data, std::vector<ChunkId>& ids) {
  // Brings the chunks still with the seal threads into the pack first, which keeps them in the
  // order they were added.
  if (auto r = pack_sealed(true); !r) return fail(std::move(r.error()));
  ChunkId id = repo_->keys().chunk_id(data);
  ids.push_back(id);
  if (!shared_->with([&](Known& k) { return k.claim(id); })) return 0;
  return seal_here(id, data);
}

Result<uint64_t> Writer::seal_here(const ChunkId& id, util::ByteView data) {
  size_t offset = open_pack();
  repo_->keys().seal_chunk_to(pack_.buf, id, data);
  // Measured before appended(), which may send the pack off and leave an empty buffer.
  uint64_t len = pack_.buf.size() - offset;
  if (auto r = appended(id, offset); !r) return fail(std::move(r.error()));
  return len;
}

// Copies the chunk into the current batch, so the caller may reuse its buffer, and packs whatever
// the seal threads have finished meanwhile.
Result<void> Writer::seal_later(const ChunkId& id, util::ByteView data) {
  if (!gathering_) gathering_ = std::make_shared<writer::Sealing>();
  const uint64_t bound = sealed_bound(data.size());
  gathering_->add(id, data, bound);
  sealing_bound_ += bound;
  if (gathering_->plain.size() >= kSealBatch) hand_gathered();
  if (auto r = pack_sealed(false); !r) return r;
  // Bounds the memory held by chunks in flight; the seal threads soon make
  // room.
  while (sealing_bound_ > kSealAhead) {
    // With no batch handed over, everything that counts towards the limit is still being gathered;
    // it must go out first, or there would be no front to wait for.
    if (sealing_.empty()) hand_gathered();
    sealer_->wait(*sealing_.front());
    if (auto r = pack_sealed(false); !r) return r;
  }
  return {};
}

void Writer::hand_gathered() {
  if (!gathering_) return;
  // The same batch goes into both lists: this one keeps the order of packing, whichever thread
  // finishes first.
  sealing_.push_back(gathering_);
  sealer_->submit(std::exchange(gathering_, nullptr));
}

// Moves sealed batches into the pack from the front. With `all` it waits for each of them;
// without, it stops at the first unfinished one, even if later ones are ready, to keep the order.
// The deadline limits only the wait for queue room, not the sealing.
Result<void> Writer::pack_sealed(bool all, std::optional<SteadyTime> deadline) {
  if (all) hand_gathered();
  while (!sealing_.empty()) {
    writer::Sealing& s = *sealing_.front();
    if (all) {
      sealer_->wait(s);
    } else if (!sealer_->done(s)) {
      return {};
    }
    // Taken off first: a failed send below leaves no chunk to pack twice.
    std::shared_ptr<writer::Sealing> taken = std::move(sealing_.front());
    sealing_.pop_front();
    sealing_bound_ -= taken->bound;
    for (auto c = taken->chunks.begin(); c != taken->chunks.end(); ++c) {
      size_t offset = open_pack();
      // The plain content is still there, because a seal thread frees it only on success.
      if (taken->failed) {
        repo_->keys().seal_chunk_to(pack_.buf, c->id, taken->plain_of(*c));
      } else {
        util::ByteView sealed = taken->sealed_of(*c);
        pack_.buf.insert(pack_.buf.end(), sealed.begin(), sealed.end());
      }
      if (auto r = appended(c->id, offset, deadline); !r) {
        // The rest of the batch is never packed.
        std::vector<ChunkId> rest;
        // Starts behind the current chunk: that one was in the pack that could not be sent, and
        // send() has already made the table forget it.
        for (auto later = c + 1; later != taken->chunks.end(); ++later)
          rest.push_back(later->id);
        shared_->with([&](Known& k) { k.forget(rest); });
        return r;
      }
    }
  }
  return {};
}

// Takes a chunk that is sealed already and packs it as it is. Unlike add_chunk, it does not skip
// an id that the table knows.
Result<void> Writer::add_sealed(const ChunkId& id, util::ByteView sealed) {
  if (auto r = pack_sealed(true); !r) return r;
  shared_->with([&](Known& k) { k.own(id); });
  mark_pending();
  size_t offset = open_pack();
  pack_.buf.insert(pack_.buf.end(), sealed.begin(), sealed.end());
  return appended(id, offset);
}

size_t Writer::open_pack() {
  // Each pack starts with a new builder, so this reserves once per pack and does nothing for the
  // chunks after the first.
  if (pack_.buf.capacity() < kPackReserve) pack_.buf.reserve(kPackReserve);
  return pack_.buf.size();
}

Result<void> Writer::appended(const ChunkId& id, size_t offset,
                              std::optional<SteadyTime> deadline) {
  // The length is whatever the buffer grew by since `offset`, so the sealed bytes must be in place
  // before this call.
  pack_.entries.push_back({id, offset, static_cast<uint32_t>(pack_.buf.size() - offset)});
  if (pack_.buf.size() < kPackTarget) return {};
  // A pack that fills up goes out alone, without a journal. It still uses up a number, so a
  // device's journal numbers may have gaps.
  uint64_t seq = next_seq_++;
  return send(writer::Job{take_pack(), std::nullopt, seq}, deadline);
}

// A deletion is recorded as a version of its own, with no content and `deleted` set.
void Writer::remove(std::string_view path, VersionVector vv, int64_t at_ms) {
  files_.push_back(FileVersion{.path = std::string(path),
                               .size = 0,
                               .modified_ns = 0,
                               .hash = {},
                               .chunks = {},
                               .deleted = true,
                               .at_ms = at_ms,
                               .vv = std::move(vv),
                               .author = device_,
                               .git = std::nullopt});
  mark_pending();
}

void Writer::announce(RepoHead head) {
  // Only the latest head of each repo is kept until the commit.
  std::erase_if(heads_, [&](const RepoHead& h) { return h.repo == head.repo; });
  heads_.push_back(std::move(head));
  mark_pending();
}

std::optional<writer::PackUpload> Writer::take_pack() {
  if (pack_.entries.empty()) return std::nullopt;
  std::string name = layout::new_pack_name();
  std::string key = layout::pack_key(name).value();  // a fresh name is never too short
  // exchange leaves an empty builder behind, so the next chunk begins a new pack at offset 0.
  PackBuilder::Finished done = std::exchange(pack_, {}).finish(repo_->keys(), key);
  // Read before the bytes are moved away. The 0 below is a placeholder for the time, which the
  // upload thread fills in at each attempt.
  uint64_t len = done.bytes.size();
  return writer::PackUpload{std::move(key), std::move(done.bytes),
                            IndexSegment{std::move(name), len, std::move(done.entries), 0}};
}

// Sends the open pack before it is full. Files and heads, and the time since which they are
// pending, stay for a later commit.
Result<void> Writer::commit_pack() {
  if (auto r = pack_sealed(true); !r) return r;
  uint64_t seq = next_seq_++;
  return send(writer::Job{take_pack(), std::nullopt, seq}, std::nullopt);
}

Result<void> Writer::commit() {
  return commit_until(std::nullopt);
}

Result<void> Writer::commit_until(std::optional<SteadyTime> deadline) {
  // Chunks still being sealed must be packed before the journal that names them is built. This may
  // send several packs ahead.
  if (auto r = pack_sealed(true, deadline); !r) return r;
  // With nothing to store, no number is used up and no job is sent.
  if (files_.empty() && pack_.entries.empty() && heads_.empty()) return {};
  uint64_t seq = next_seq_++;
  auto pack = take_pack();
  JournalSegment journal{.device = device_,
                         .seq = seq,
                         .files = std::exchange(files_, {}),
                         .repos = std::exchange(heads_, {}),
                         .replaced = {}};
  // The lists are empty from here on, whether or not the send succeeds; after a failure the caller
  // has to add the files again.
  pending_since_.reset();
  return send(writer::Job{std::move(pack), std::move(journal), seq}, deadline);
}

Result<void> Writer::send(writer::Job job, std::optional<SteadyTime> deadline) {
  // Counted before the hand-over so that the thread never takes away more
  // than was added.
  size_t files = job.journal ? job.journal->files.size() : 0;
  *in_flight_ += files;
  // Taken before the job is moved into the queue, which does not give it back on failure.
  std::vector<ChunkId> packed = writer::ids_of(job.pack);
  if (jobs_->send(std::move(job), deadline) != writer::JobQueue::Sent::Ok) {
    *in_flight_ -= files;
    // A dropped pack's chunks are stored nowhere: no later version may
    // count on them, and a queued journal that does is refused at its check.
    shared_->with([&](Known& k) { k.forget(packed); });
    return fail(Error::stopped());
  }
  return {};
}

Result<void> Writer::maybe_commit(util::Millis age) {
  if (!pending_since_ || timing_.clock->steady() - *pending_since_ < age) return {};
  if (auto r = pack_sealed(true); !r) return r;
  // Asked after the packing, which may itself have filled the queue. Returning leaves the changes
  // pending for the next call, so that the caller is not blocked here.
  if (jobs_->full()) return {};
  return commit();
}

std::vector<writer::Event> Writer::events() {
  return events_.drain();
}

Result<std::vector<writer::Event>> Writer::finish(util::Millis timeout) {
  // Measured on the real steady clock, which the waits below use, and not on the clock passed in
  // for timing.
  SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  // With two jobs queued behind a failing one, waiting for room could last
  // for ever: a queue still full at the deadline counts as closed.
  Result<void> committed = commit_until(deadline);
  // Lets the upload thread end by itself once the queue is empty, which cuts the wait below short.
  jobs_->close();
  // Rounded up, so that a remainder of 0.4 ms becomes 1 ms and not 0.
  auto left = std::chrono::ceil<util::Millis>(deadline - std::chrono::steady_clock::now());
  if (left > util::Millis::zero()) ended_->wait_for(left);
  // Past the deadline nothing new is begun: the caller sends those files
  // again on its next start.
  jobs_->drop_queued();
  stop_and_join();
  // The thread's events are not lost in this case; events() still returns them.
  if (!committed) return fail(std::move(committed.error()));
  return events_.drain();
}

// This and the calls below pass on what was read from the vault. They go through the table's lock
// because the upload thread consults the same table for its journal checks.
void Writer::learn(const std::string& pack, std::span<const ChunkId> ids) {
  shared_->with([&](Known& k) { k.learn(pack, ids); });
}

void Writer::index_read(ChunkIndex index, std::span<const std::string> condemned, Instant at) {
  shared_->with([&](Known& k) { k.index_read(std::move(index), condemned, at); });
}

void Writer::index_read(const std::unordered_map<ChunkId, std::string>& index,
                        std::span<const std::string> condemned, Instant at) {
  shared_->with([&](Known& k) { k.index_read(index, condemned, at); });
}

void Writer::cleanup_listed(std::span<const std::string> names, Instant at) {
  shared_->with([&](Known& k) { k.listed(names, at); });
}

bool Writer::needs_fresh_index() {
  return shared_->with([](Known& k) { return k.needs_fresh_index; });
}

void Writer::require_recent_cleanup(util::Millis window) {
  shared_->with([&](Known& k) { k.require_recent_cleanup(window); });
}

// Turns false once the upload thread has ended, for whatever reason; from then on every send
// fails.
bool Writer::running() const {
  return !ended_->stopped();
}

bool Writer::queue_full() const {
  return jobs_->full();
}

// Estimates, on the high side, whether this much content can be added without waiting for the
// upload thread.
bool Writer::can_take(uint64_t bytes) const {
  // Every chunk but the last holds at least the least chunk size, and
  // sealing adds its kind byte and the envelope; compression and chunks
  // the vault holds already only make it less.
  const uint64_t chunks = bytes / chunk::kMinSize + 1;
  const uint64_t sealed = bytes + chunks * (format::kEnvelopeOverhead + 1);
  // The open pack is queued each time it reaches the target.
  const uint64_t packs = (pack_.buf.size() + sealing_bound_ + sealed) / kPackTarget;
  // With 10 MiB in the open pack and 25 MiB to come, 35 / 16 gives 2 full packs, which fit only if
  // the queue is empty.
  return packs <= jobs_->room();
}

// Counts both the files waiting for a commit and those handed over but not yet settled.
size_t Writer::pending_files() const {
  return files_.size() + in_flight_->load();
}

// The handle shares ownership of the signal and the queue, so it stays usable after the writer has
// moved or is gone.
Writer::StopHandle Writer::stop_handle() const {
  StopHandle h;
  h.signal_ = stop_;
  h.jobs_ = jobs_;
  return h;
}

}  // namespace fernhold::store
