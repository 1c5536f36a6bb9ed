#pragma once

// Where one apply pass writes: the folder held open by a handle and walked
// without following links, the pass's chunk fetcher, and the batch of
// written files whose contents are flushed to disk together before any of
// them takes its name.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/state/state.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "store/restore.h"
#include "util/error.h"
#include "util/string_hash.h"

namespace fernhold::engine {

// How long an apply pass goes on deciding rows, and how long it holds its
// transaction while it waits for the vault or the disk.
inline constexpr std::chrono::milliseconds kApplyBudget{500};

// A version's content in a temporary beside its target, not yet named.
struct Prepared {
  std::string name;  // the target's name in the folder the temporary is for
  platform::TempFile temp;
};

// A version's content fetched from the vault into a new temporary in `dir`
// by one of the pass's fill threads, while the pass goes on.
struct Fill {
  const platform::Folder* dir = nullptr;
  FileVersion version;
  // What the fill thread made: the filled temporary and its size and time,
  // or why there is none.
  std::optional<platform::TempFile> temp;
  platform::FileStatus written;
  std::optional<std::string> error;
};

// A written version waiting in the batch: what `write_here` does once the
// batch is flushed and the file took its name, and the inbox row it settles.
struct Pending {
  int64_t row = 0;
  uint32_t attempts = 0;
  FileVersion version;
  Origin origin;
  // The target as the decision saw it; it must still be so at the rename.
  platform::Entry seen;
  std::string name;  // the target's name in its folder
  size_t index = 0;  // in the batch
  // The written file's size and time, recorded once it is published.
  platform::FileStatus written;
  // Content on its way from the vault; once filled, the file joins the
  // batch at `index` when the batch is flushed.
  std::unique_ptr<Fill> fill;
  // The folder it is written in, as it was then: the file counts as
  // applied only while the same folder is still reached by its path.
  platform::Entry folder;
};

// A flushed batch on its way into the folder on a thread of its own while
// the pass decides the next rows: its contents are flushed, each file is
// published, and the new names are flushed. The rows are recorded on the
// engine's thread once it is done.
struct Publishing {
  std::unique_ptr<platform::FileBatch> files;
  std::vector<Pending> batch;
  // One per pending file; `done()` once its file has its name.
  std::vector<ApplyResult> outcomes;
  // Why the contents could not be flushed: nothing was published.
  std::optional<std::string> flush_error;
  // Why the new names could not be flushed.
  std::optional<std::string> names_error;
  std::thread thread;
  // Set by the thread once the batch is published.
  std::promise<void> published;
  std::future<void> done = published.get_future();
};

class Writeout {
 public:
  // Files and bytes a batch gathers before it is flushed.
  static constexpr platform::BatchLimits kBatch{.files = 1024, .bytes = uint64_t{64} << 20};
  // Threads that fetch contents from the vault while the pass goes on.
  static constexpr size_t kFillThreads = 4;

  // `swept` lists the folders already cleared of stale temporaries; it
  // outlives the pass.
  Writeout(platform::Folder root, store::Fetcher& fetcher,
           std::set<std::string, std::less<>>& swept)
      : root_(std::move(root)), fetcher_(fetcher), swept_(swept) {}
  // Waits for the fills and the publishing under way.
  ~Writeout();
  Writeout(const Writeout&) = delete;
  Writeout& operator=(const Writeout&) = delete;

  store::Fetcher& fetcher() { return fetcher_; }
  // A new temporary in `dir` holding the version's content from the vault.
  std::expected<platform::TempFile, std::string> fetch_into(const platform::Folder& dir,
                                                            const FileVersion& version);
  const platform::Folder& root() const { return root_; }

  // The folder holding the relative path `rel`, walked from the root
  // without following links; with `create`, missing folders are made. Our
  // own stale temporaries in it are removed the first time it is used. The
  // folder stays open for the batch: the pointer is good until
  // `forget_folders`.
  util::Result<const platform::Folder*> parent_of(std::string_view rel, bool create);
  // Closes the folders held open, so that the next use walks from the root
  // again: once a batch is flushed, and when a folder was removed.
  // Waits for the fills under way first: they write in those folders.
  void forget_folders();
  // What `rel` is, not following a link; `Type::None` also when a folder on
  // the way is missing.
  util::Result<platform::Entry> stat(std::string_view rel);

  // The files of the current batch, published at once (merges, copies) or
  // staged until the batch is flushed; folders with new names wait in it
  // for the next flush.
  std::unique_ptr<platform::FileBatch> files = std::make_unique<platform::FileBatch>(kBatch);
  std::vector<Pending> pending;
  // The paths of the current batch and of the one being published.
  std::set<std::string, std::less<>> pending_paths;
  // The batch being published, if any.
  std::unique_ptr<Publishing> publishing;

  // Hands `fill` to a fill thread; it must stay where it is until
  // `wait_fills` returned.
  void start_fill(Fill& fill);
  // Waits until every fill started is done.
  void wait_fills();
  // The same for at most `limit`; whether every fill is done.
  bool wait_fills_for(std::chrono::nanoseconds limit);
  // The fills started since the batch was last flushed, and their bytes.
  size_t fetching = 0;
  uint64_t fetch_bytes = 0;

  // Whether the next file must wait for the batch to be flushed: the
  // temporaries waiting for the vault count as added.
  bool batch_full() const;
  // Whether a file of `bytes` added now would take the room the fills
  // under way keep in the batch.
  bool no_room_for(uint64_t bytes) const;

  // Whether the pass holds the state database's write transaction, and
  // since when.
  bool in_transaction = false;
  std::chrono::steady_clock::time_point transaction_began;

 private:
  util::Result<const platform::Folder*> folder(std::string_view rel, bool create);
  // Whether no fill is queued or under way; with `fill_mutex_` held.
  bool fills_idle() const;
  void fill_loop();
  void run_fill(Fill& fill);

  platform::Folder root_;
  // Folders of the batch by relative path, each opened once.
  std::unordered_map<std::string, platform::Folder, util::StringHash, std::equal_to<>> open_;
  store::Fetcher& fetcher_;
  std::set<std::string, std::less<>>& swept_;

  std::mutex fill_mutex_;
  std::condition_variable fill_wanted_;  // a fill queued, or closing
  std::condition_variable fills_done_;
  std::deque<Fill*> fills_;
  size_t filling_ = 0;  // taken by a thread and not done
  bool closing_ = false;
  std::vector<std::thread> fill_threads_;
};

}  // namespace fernhold::engine
