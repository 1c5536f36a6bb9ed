#pragma once

// The Linux file-system watcher: one inotify watch per directory of the
// tree, added as directories appear. Starting walks the whole tree and adds
// its watches before it returns; a delivery thread named "watcher" then
// turns the kernel's events into changes.
//
// Contract, beyond the Watcher interface's:
// - A new directory is watched, with everything already inside it, before
//   its `Appeared` is sent; files made inside before its watch existed are
//   for the receiver to find by looking.
// - A move inside the tree is `Gone` for the old path, then `Appeared` for
//   the new one; a move in or out of the tree is only one of them.
// - Writes to an unnamed file (O_TMPFILE) say nothing; the name it gets is
//   `Appeared`.
// - A full event queue, or a failed read, is one `Rescan` (after every
//   directory has been watched again). Two failed reads in a row end the
//   watcher.
// - When the kernel's limit on watches is reached, the directories that got
//   none are listed by `unwatched` and not descended into; the folder itself
//   must get one, or starting fails.
// - Destroying the watcher wakes the delivery thread through an event
//   descriptor and joins it.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/inotify_events.h"
#include "platform/watch.h"

namespace fernhold::platform {

struct InotifyOptions {
  // Refuses watches beyond this many as the kernel does at its own limit;
  // tests use it to meet the limit without changing the system's.
  std::optional<size_t> max_watches;
};

class InotifyWatcher final : public Watcher {
 public:
  [[nodiscard]] static util::Result<std::unique_ptr<InotifyWatcher>> start(
      const std::filesystem::path& root, ChangeSender sender, InotifyOptions options = {});
  ~InotifyWatcher() override;

  std::vector<std::filesystem::path> unwatched() const override;
  // The number of watches in place.
  size_t watch_count() const { return watches_.load(); }

 private:
  InotifyWatcher(Fd inotify, Fd wake, const std::filesystem::path& root, ChangeSender sender,
                 InotifyOptions options);

  // Watches `dir` and the directories below it; false when `dir` itself got
  // no watch.
  bool add_tree(const std::string& dir);
  // Watches one directory; its watch descriptor, or -1 with errno set.
  int add_one(const std::string& dir);
  void deliver();
  // Carries out the steps of one batch of events; false once the folder is
  // gone.
  bool carry_out(std::vector<inotify::Step>& steps);

  Fd inotify_;
  Fd wake_;
  InotifyOptions options_;
  // Used by the starting thread until the delivery thread starts, then by
  // the delivery thread alone.
  inotify::Translator translator_;
  std::string root_;  // as the translator spells it
  ChangeSender sender_;
  std::atomic<size_t> watches_{0};

  mutable std::mutex mu_;
  std::vector<std::filesystem::path> unwatched_;  // guarded by mu_

  std::thread thread_;
};

// Starts the Linux watcher; the default of the engine's settings.
[[nodiscard]] util::Result<std::unique_ptr<Watcher>> start_watching(
    const std::filesystem::path& root, ChangeSender sender);

}  // namespace fernhold::platform
