#pragma once

// Where one apply pass writes: the folder held open by a handle and walked
// without following links, the pass's chunk fetcher, and the batch of
// written files whose contents are flushed to disk together before any of
// them takes its name.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/state/state.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "store/restore.h"
#include "util/error.h"
#include "util/string_hash.h"

namespace fernhold::engine {

// A version's content in a temporary beside its target, not yet named.
struct Prepared {
  std::string name;  // the target's name in the folder the temporary is for
  platform::TempFile temp;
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
  // A temporary whose content comes from the vault when the batch is
  // flushed; it then joins the batch at `index`.
  std::optional<platform::TempFile> fetch;
};

class Writeout {
 public:
  // Files and bytes a batch gathers before it is flushed.
  static constexpr platform::BatchLimits kBatch{.files = 1024, .bytes = uint64_t{64} << 20};

  // `swept` lists the folders already cleared of stale temporaries; it
  // outlives the pass.
  Writeout(platform::Folder root, store::Fetcher& fetcher,
           std::set<std::string, std::less<>>& swept)
      : root_(std::move(root)), fetcher_(fetcher), swept_(swept) {}

  store::Fetcher& fetcher() { return fetcher_; }
  const platform::Folder& root() const { return root_; }

  // The folder holding the relative path `rel`, walked from the root
  // without following links; with `create`, missing folders are made. Our
  // own stale temporaries in it are removed the first time it is used. The
  // folder stays open for the batch: the pointer is good until
  // `forget_folders`.
  util::Result<const platform::Folder*> parent_of(std::string_view rel, bool create);
  // Closes the folders held open, so that the next use walks from the root
  // again: once a batch is flushed, and when a folder was removed.
  void forget_folders() { open_.clear(); }
  // What `rel` is, not following a link; `Type::None` also when a folder on
  // the way is missing.
  util::Result<platform::Entry> stat(std::string_view rel);

  // Every file written in the pass, published at once (merges, copies) or
  // staged until the batch is flushed; folders with new names wait in it
  // for the next flush.
  platform::FileBatch files{kBatch};
  std::vector<Pending> pending;
  std::set<std::string, std::less<>> pending_paths;

  // The pending temporaries that wait for the vault, and their bytes.
  size_t fetching = 0;
  uint64_t fetch_bytes = 0;

  // Whether the next file must wait for the batch to be flushed: the
  // temporaries waiting for the vault count as added.
  bool batch_full() const;

 private:
  util::Result<const platform::Folder*> folder(std::string_view rel, bool create);

  platform::Folder root_;
  // Folders of the batch by relative path, each opened once.
  std::unordered_map<std::string, platform::Folder, util::StringHash, std::equal_to<>> open_;
  store::Fetcher& fetcher_;
  std::set<std::string, std::less<>>& swept_;
};

}  // namespace fernhold::engine
