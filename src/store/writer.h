#pragma once

// The per-device upload pipeline. On the caller's thread a `Writer` cuts
// file contents into chunks and skips chunks the vault already holds; a few
// threads named "seal" compress and encrypt the new ones, which the caller's
// thread then appends to the open pack in the order they were added, so that
// packs, their boundaries and segments are what sealing in place would give.
// On `commit` the writer closes the pack and queues a job. One background
// thread named "upload" stores each job's pack, the pack's index segment and
// the journal segment, in that order, retrying failed jobs without end until
// they succeed or the writer is stopped.
//
// Contract with the caller:
// - One thread uses a writer at a time. Only a `StopHandle` (from
//   `stop_handle()`) may be used from any thread.
// - Hand-over is the only flow control: at most two jobs wait for the upload
//   thread. `commit` and `commit_pack`, and thus `add_file`, `add_chunk` and
//   `add_sealed` when a pack fills, wait while two jobs are queued. While the
//   vault cannot be reached that wait lasts until an attempt succeeds, so a
//   caller whose loop must go on asks `queue_full()` before handing over more
//   work. A waiting hand-over also ends when the writer is stopped (through
//   the stop handle): the job is dropped and `Stopped` returned.
// - Waits for the seal threads are short (CPU work on a bounded amount of
//   content): `add_file` waits when too much content is being sealed, and
//   `commit`, `add_chunk` and `add_sealed` first pack everything added.
// - Files whose job was dropped (the thread ended, or a stop ended the wait)
//   are never confirmed by a `Committed` event; the caller sends them again.
// - `finish(timeout)` returns once the timeout has passed, whatever the
//   upload thread is doing: jobs it has not begun by then are dropped, and
//   only the job under way is let finish its current attempt (whose storage
//   calls the back end's own time limits bound). Dropping a writer instead
//   lets the thread store every queued job whose attempts succeed.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "store/chunk.h"
#include "store/known.h"
#include "store/model.h"
#include "store/pack.h"
#include "store/repo.h"
#include "util/channel.h"
#include "util/clock.h"

namespace fernhold::store {

namespace writer {

// A closed pack, ready to store, with its index segment (`at_ms` still 0).
struct PackUpload {
  std::string key;
  util::Bytes object;
  IndexSegment index;
};

// One unit of upload work.
struct Job {
  std::optional<PackUpload> pack;
  std::optional<JournalSegment> journal;
  uint64_t seq = 0;  // names both segments
};

// A job was stored completely.
struct Committed {
  std::vector<FileVersion> files;  // empty without a journal segment
  std::vector<ChunkId> chunks;     // the pack's chunks in pack order; empty without a pack
  uint64_t seq = 0;
  uint64_t pack_bytes = 0;  // the stored pack object's length; 0 without a pack
  bool journal = false;
  std::vector<RepoHead> repos;  // the git heads the journal segment announced
};

// One attempt of a job failed; it will be tried again.
struct Failed {
  std::string message;
  uint64_t seq = 0;
  uint32_t attempt = 0;  // failed attempts of this job so far, from 1
};

// A journal segment was refused because a chunk it uses is no longer usable;
// the job is dropped and its files must be sent again.
struct Rejected {
  std::vector<FileVersion> files;
  uint64_t seq = 0;
  std::vector<RepoHead> repos;  // git heads that went with the segment
};

using Event = std::variant<Committed, Failed, Rejected>;

// The description of one file version; the hash is BLAKE3 of the content.
struct Meta {
  std::string_view path;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  std::array<uint8_t, 32> hash{};
  int64_t at_ms = 0;
  VersionVector vv;
  std::optional<GitTag> git;
};

// A file's bytes: in memory, or a stream read once to its end.
struct Content {
  struct Buffer {
    util::ByteView data;
  };
  struct Reader {
    chunk::Reader read;
  };
  std::variant<Buffer, Reader> source;

  Content(Buffer b) : source(b) {}
  Content(Reader r) : source(std::move(r)) {}
};

// The wait before attempt n + 1 after n failed ones: 2, 4, 8, 16, 32 s, then
// 60 s for every later attempt.
util::Millis retry_wait(uint32_t failed);

// The bounded hand-over of jobs from the caller to the upload thread.
class JobQueue {
 public:
  enum class Sent { Ok, Closed, Full, Stopped };

  explicit JobQueue(size_t capacity) : capacity_(capacity) {}

  // Queues `job`, waiting while the queue is full until `deadline` (none: as
  // long as it takes). Fails, dropping the job, when the queue was closed or
  // its receiver has gone, when the deadline passed, or when the queue was
  // interrupted while the send had to wait.
  Sent send(Job job, std::optional<std::chrono::steady_clock::time_point> deadline = {});
  // The next job, waiting for one; none once the queue is closed and empty
  // or its receiver has gone.
  std::optional<Job> receive();
  // The sender is done: the receiver drains what is queued, then ends.
  void close();
  // The receiver is gone: queued jobs are dropped and sends fail.
  void hang_up();
  // Drops the queued jobs; the receiver stays.
  void drop_queued();
  // Ends waiting sends, and makes every later send that would wait fail.
  void interrupt();
  bool full() const;
  // How many more jobs fit before a send has to wait.
  size_t room() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_, work_;
  std::deque<Job> jobs_;
  bool closed_ = false, gone_ = false, interrupted_ = false;
};

// Stores one job: the usability check, the pack, its index segment, the check
// again, the journal segment; retried with growing waits until it succeeds or
// is refused. False when `stop` ended a wait: the thread must end.
bool upload(const Repo& vault, std::string_view device, Job job, Shared& table,
            util::StopSignal& stop, const util::Sender<Event>& events, const util::Clock& clock,
            util::Sleeper& sleeper);

}  // namespace writer

// The clock and the sleeper a writer runs on; tests inject their own.
struct WriterTiming {
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  std::shared_ptr<util::Sleeper> sleeper = util::RealSleeper::shared();
};

namespace writer {

// New chunks on their way to the open pack, sealed together: most files
// are one small chunk, and handing each to a thread of its own would cost
// more than sealing it.
struct Sealing {
  struct Chunk {
    ChunkId id;
    size_t plain_at = 0, plain_len = 0;    // in `plain`
    size_t sealed_at = 0, sealed_len = 0;  // in `sealed`, once sealed
  };
  std::vector<Chunk> chunks;
  util::Bytes plain;  // the chunks back to back; emptied once sealed
  util::Bytes sealed;
  uint64_t bound = 0;  // the most their sealed forms take
  bool done = false;   // guarded by the sealer's lock
  bool failed = false;

  void add(const ChunkId& id, util::ByteView data, uint64_t data_bound);
  util::ByteView plain_of(const Chunk& c) const { return {plain.data() + c.plain_at, c.plain_len}; }
  util::ByteView sealed_of(const Chunk& c) const {
    return {sealed.data() + c.sealed_at, c.sealed_len};
  }
};

// Threads that seal chunks for one writer, in any order; the writer takes
// them in its own. Dropping the sealer ends its threads once the chunks in
// hand are done; chunks not begun stay unsealed.
class Sealer {
 public:
  Sealer(RepoPtr repo, unsigned threads);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  void submit(std::shared_ptr<Sealing> s);
  // Waits until `s` is sealed or failed.
  void wait(const Sealing& s);
  // Whether `s` is sealed or failed, without waiting.
  bool done(const Sealing& s);

 private:
  void work();

  RepoPtr repo_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<std::shared_ptr<Sealing>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many seal threads a writer starts unless told: a few, leaving a core
// for the caller.
unsigned default_seal_threads();

}  // namespace writer

class Writer {
 public:
  // Raises the writer's stop flag from any thread: a hand-over waiting for
  // room ends with `Stopped`, and the upload thread ends at its next wait
  // before another attempt. The writer stays usable only for `finish`.
  class StopHandle {
   public:
    void stop() const;

   private:
    friend class Writer;
    std::shared_ptr<util::StopSignal> signal_;
    std::shared_ptr<writer::JobQueue> jobs_;
  };

  // Numbers the device's next job after its stored journal and index keys,
  // seeds the table with `known` as own chunks, and starts the upload thread.
  // With `seal_threads` 0 chunks are sealed on the caller's thread.
  [[nodiscard]] static Result<Writer> start(RepoPtr repo, std::string device,
                                            const std::unordered_set<ChunkId>& known = {},
                                            WriterTiming timing = {},
                                            unsigned seal_threads = writer::default_seal_threads());

  Writer(Writer&&) = default;
  Writer& operator=(Writer&&) = delete;
  // Stops and joins the upload thread; queued jobs are dropped.
  ~Writer();

  // Chunks, deduplicates, seals and packs the content and queues the file's
  // version; what the new chunks may add to packs: each at its length plus
  // the sealing of a chunk kept uncompressed, which compression only
  // lessens. On an error nothing is queued for the file (chunks already
  // added stay in the pack).
  [[nodiscard]] Result<uint64_t> add_file(const writer::Meta& meta, writer::Content content);
  // Adds one chunk, sealed on the caller's thread, appending its id to
  // `ids`; its sealed length, or 0 when the chunk was already usable.
  [[nodiscard]] Result<uint64_t> add_chunk(util::ByteView data, std::vector<ChunkId>& ids);
  // Appends a chunk already sealed under `id`, without asking whether the
  // vault holds it (chunks cleanup moves out of a pack).
  [[nodiscard]] Result<void> add_sealed(const ChunkId& id, util::ByteView sealed);
  // Queues the deletion of `path` (named `remove`: `delete` is a keyword).
  void remove(std::string_view path, VersionVector vv, int64_t at_ms);
  // Queues a git head, replacing a queued head of the same repository.
  void announce(RepoHead head);

  // Closes the open pack and queues one job with it and a journal segment of
  // everything pending; nothing when nothing is pending.
  [[nodiscard]] Result<void> commit();
  // Commits when the oldest pending change is at least `age` old. The
  // chunks being sealed are packed first, which may queue packs they fill;
  // when that leaves the queue full, the commit is left to a later call
  // rather than wait for the upload thread.
  [[nodiscard]] Result<void> maybe_commit(util::Millis age);
  // Queues the open pack alone, without a journal segment.
  [[nodiscard]] Result<void> commit_pack();

  // Every event reported since the last call, in order, without waiting.
  std::vector<writer::Event> events();
  // Commits, lets the upload thread store what is queued until `timeout`
  // has passed, then stops it and drops the jobs it has not begun. The
  // commit's error, or the events not yet collected. The writer is spent
  // afterwards.
  [[nodiscard]] Result<std::vector<writer::Event>> finish(util::Millis timeout);

  // The known-chunk table, fed from outside.
  void learn(const std::string& pack, std::span<const ChunkId> ids);
  void index_read(ChunkIndex index, std::span<const std::string> condemned, Instant at);
  void index_read(const std::unordered_map<ChunkId, std::string>& index,
                  std::span<const std::string> condemned, Instant at);
  void cleanup_listed(std::span<const std::string> names, Instant at);
  bool needs_fresh_index();
  void require_recent_cleanup(util::Millis window);

  // Whether two jobs wait for the upload thread, so that the next hand-over
  // would wait.
  bool queue_full() const;
  // Whether `add_file` of `bytes` of content finishes without waiting for
  // the upload thread: every pack the content may fill finds room in the
  // queue. False for content of more packs than the queue holds, whose
  // hand-over always waits for the upload thread to store some of them.
  bool can_take(uint64_t bytes) const;
  // Versions and deletions handed over and not yet stored or refused: those
  // waiting for the next commit and those in jobs the thread has not done.
  size_t pending_files() const;
  StopHandle stop_handle() const;
  // False once the upload thread has ended; every later hand-over then
  // fails with `Stopped`.
  bool running() const;

 private:
  Writer(RepoPtr repo, std::string device, WriterTiming timing, uint64_t next_seq,
         std::shared_ptr<Shared> shared, util::Receiver<writer::Event> events);

  void mark_pending();
  // Closes the open pack under a fresh name; none when it is empty.
  std::optional<writer::PackUpload> take_pack();
  // Gathers a new chunk for the seal threads, handing them what was gathered
  // once it is enough; waits while too much content is being sealed.
  [[nodiscard]] Result<void> seal_later(const ChunkId& id, util::ByteView data);
  // Hands the gathered chunks to the seal threads.
  void hand_gathered();
  // Appends sealed chunks to the open pack in the order they were added:
  // every one (waiting for the seal threads), or those at the front that
  // are done.
  [[nodiscard]] Result<void> pack_sealed(
      bool all, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Seals on the caller's thread into the open pack.
  [[nodiscard]] Result<uint64_t> seal_here(const ChunkId& id, util::ByteView data);
  // Where the next sealed chunk goes in the open pack.
  size_t open_pack();
  // Records the sealed chunk appended from `offset`, and queues the pack
  // once it is full.
  [[nodiscard]] Result<void> appended(
      const ChunkId& id, size_t offset,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  [[nodiscard]] Result<void> commit_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  [[nodiscard]] Result<void> send(writer::Job job,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);
  void stop_and_join();

  RepoPtr repo_;
  std::string device_;
  WriterTiming timing_;
  PackBuilder pack_;
  std::vector<FileVersion> files_;
  std::vector<RepoHead> heads_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<writer::JobQueue> jobs_;
  util::Receiver<writer::Event> events_;  // from the upload thread, never blocking it
  std::shared_ptr<util::StopSignal> stop_;
  std::shared_ptr<util::StopSignal> ended_;         // raised by the thread as it ends
  std::shared_ptr<std::atomic<size_t>> in_flight_;  // files in jobs not yet done
  std::thread thread_;                              // "upload"
  std::optional<Instant> pending_since_;
  uint64_t next_seq_ = 1;
  // Chunks given to the seal threads and not yet packed, oldest first; the
  // chunks gathered for the next hand-over; the most the sealed forms of
  // both take.
  std::deque<std::shared_ptr<writer::Sealing>> sealing_;
  std::shared_ptr<writer::Sealing> gathering_;
  uint64_t sealing_bound_ = 0;
  // Last, so that its threads end before anything they use goes.
  std::unique_ptr<writer::Sealer> sealer_;
};

}  // namespace fernhold::store
