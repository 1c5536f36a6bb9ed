#pragma once

// How the kernel's inotify events of a watched tree become changes. inotify
// watches one directory per watch and names entries relative to it, so this
// keeps the table of watched directories and says, event by event, what to
// send and which watches to add or drop. It calls nothing itself, so that a
// table of events can be checked against the changes it yields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/watch.h"

namespace fernhold::platform::inotify {

// The events every watch asks for: creation, deletion, content and metadata
// changes, a write ending, moves, and the directory's own end. Reads and
// opens are left out: they change nothing.
uint32_t watch_mask();

// Whether `name` is how the kernel names an unnamed file in events: "#"
// followed by decimal digits.
bool unnamed_file_name(std::string_view name);

// One event as the kernel reported it.
struct Event {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // empty for an event of the watched directory itself
};

// One thing to do, in order.
struct Step {
  enum class Kind {
    Send,       // send `change`
    // Send `change` only when its path names something: the kernel reports
    // writes to an unnamed file (O_TMPFILE) under "#<inode>", a name that
    // nothing in the directory has, and what such a file becomes is reported
    // when it gets a real name.
    SendIfPresent,
    WatchTree,  // watch the directory `path` and every directory below it
    Unwatch,    // drop the watches of `path` and every directory below it
    Close,      // the folder itself is gone: stop, closing the channel
  };
  Kind kind = Kind::Send;
  Change change;
  std::string path;

  static Step send(Change c) { return {Kind::Send, std::move(c), {}}; }
  static Step send_if_present(Change c) { return {Kind::SendIfPresent, std::move(c), {}}; }
  static Step watch_tree(std::string p) { return {Kind::WatchTree, {}, std::move(p)}; }
  static Step unwatch(std::string p) { return {Kind::Unwatch, {}, std::move(p)}; }
  static Step close() { return {Kind::Close, {}, {}}; }
  friend bool operator==(const Step&, const Step&) = default;
};

class Translator {
 public:
  // `root`: the folder as the caller spells it; changes are spelled under it.
  explicit Translator(std::string root);

  const std::string& root() const { return root_; }

  // Records that `wd` watches the directory `path`.
  void watched(int wd, const std::string& path);
  // Forgets a watch the kernel or the caller dropped.
  void forget(int wd);
  // The watches of `path` and the directories below it.
  std::vector<int> under(const std::string& path) const;
  bool watching(const std::string& path) const { return by_path_.contains(path); }
  size_t size() const { return dirs_.size(); }

  // The steps for one event, appended to `out`. A move's source is held
  // back until the next event tells whether its destination is in the tree.
  void feed(const Event& e, std::vector<Step>& out);
  // The end of a batch of events: a held move source whose destination did
  // not follow was moved out of the tree.
  void flush(std::vector<Step>& out);

 private:
  struct MovedFrom {
    uint32_t cookie;
    std::string path;
    bool is_dir;
  };

  // Renames the watched directories at and below `from` to lie under `to`.
  void rename(const std::string& from, const std::string& to);

  std::string root_;
  int root_wd_ = -1;
  std::unordered_map<int, std::string> dirs_;
  // The same table by path, ordered so that a directory's descendants
  // follow it.
  std::map<std::string, int> by_path_;
  std::optional<MovedFrom> moved_from_;
};

}  // namespace fernhold::platform::inotify
