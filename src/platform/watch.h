#pragma once

// File-system change watching for one synced folder. A watcher reports which
// paths under the folder may have changed, and in which direction; it does no
// debouncing, filtering or classification of its own. Whoever receives the
// changes decides what each means for the folder.
//
// Contract:
// - Changes go into the channel handed to the starter, from the watcher's own
//   delivery thread; sending never blocks and nothing is dropped while the
//   receiver exists.
// - Paths are absolute and spelled under the folder path as given to the
//   starter, not as the system resolves it.
// - When events may have been lost, one `Rescan` asks for the whole folder
//   to be looked at again.
// - When the folder itself is removed or moved away, the watcher drops its
//   sending end, so the channel reads as closed once drained.
// - Destroying the watcher stops its delivery thread and drops the sending
//   end; it returns only after the thread has ended.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "util/channel.h"
#include "util/error.h"

namespace fernhold::platform {

struct Change {
  enum class Kind {
    Appeared,  // created, or moved here
    Modified,  // content or metadata changed, or the system did not say what happened
    Gone,      // removed, or moved away
    Rescan,    // events may have been lost: look at everything again
  };

  Kind kind = Kind::Rescan;
  std::filesystem::path path;  // absolute; empty for a rescan

  static Change appeared(std::filesystem::path p) { return {Kind::Appeared, std::move(p)}; }
  static Change modified(std::filesystem::path p) { return {Kind::Modified, std::move(p)}; }
  static Change gone(std::filesystem::path p) { return {Kind::Gone, std::move(p)}; }
  static Change rescan() { return {Kind::Rescan, {}}; }

  friend bool operator==(const Change&, const Change&) = default;
};

using ChangeSender = util::Sender<Change>;
using ChangeReceiver = util::Receiver<Change>;

class Watcher {
 public:
  virtual ~Watcher() = default;

  // The topmost directories under the folder that are not watched because
  // the system's limit on watches was reached; changes there are seen only
  // by looking. Empty when everything is watched. Safe from any thread.
  virtual std::vector<std::filesystem::path> unwatched() const { return {}; }
};

// Starts watching `root` (a directory), sending changes through `sender`.
using StartWatch = std::function<util::Result<std::unique_ptr<Watcher>>(
    const std::filesystem::path& root, ChangeSender sender)>;

}  // namespace fernhold::platform
