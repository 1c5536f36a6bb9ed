#pragma once

// Where one apply pass writes: the folder held open by a handle and walked
// without following links, the pass's chunk fetcher, and the written files
// that wait to take their names until their contents are flushed to disk
// together.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/state/state.h"
#include "platform/beneath.h"
#include "store/restore.h"
#include "util/error.h"

namespace fernhold::engine {

// A version's content in a temporary beside its target, not yet named.
struct Prepared {
  platform::Folder dir;  // holds the target
  std::string name;      // the target's name in `dir`
  platform::TempFile temp;
};

// A written version waiting for the batch's flush: what `write_here` does
// after the file took its name, and the inbox row it settles.
struct Pending {
  int64_t row = 0;
  uint32_t attempts = 0;
  FileVersion version;
  Origin origin;
  // The target as the decision saw it; it must still be so at the rename.
  platform::Entry seen;
  Prepared prepared;
};

class Writeout {
 public:
  // Files and bytes a batch gathers before it is flushed.
  static constexpr size_t kBatchFiles = 1024;
  static constexpr uint64_t kBatchBytes = 64ull << 20;

  // `swept` lists the folders already cleared of stale temporaries; it
  // outlives the pass.
  Writeout(platform::Folder root, store::Fetcher& fetcher,
           std::set<std::string, std::less<>>& swept)
      : root_(std::move(root)), fetcher_(fetcher), swept_(swept) {}

  store::Fetcher& fetcher() { return fetcher_; }
  const platform::Folder& root() const { return root_; }

  // The folder holding the relative path `rel`, walked from the root
  // without following links; with `create`, missing folders are made. Our
  // own stale temporaries in it are removed the first time it is used.
  util::Result<platform::Folder> parent_of(std::string_view rel, bool create);
  // What `rel` is, not following a link; `Type::None` also when a folder on
  // the way is missing.
  util::Result<platform::Entry> stat(std::string_view rel);

  // Whether written files wait for a batch (else each is published at once).
  bool batching = false;
  std::vector<Pending> pending;
  uint64_t pending_bytes = 0;
  std::set<std::string, std::less<>> pending_paths;

  bool batch_full() const { return pending.size() >= kBatchFiles || pending_bytes >= kBatchBytes; }

 private:
  platform::Folder root_;
  store::Fetcher& fetcher_;
  std::set<std::string, std::less<>>& swept_;
};

}  // namespace fernhold::engine
