#pragma once

// The desktop's Trash, as the freedesktop.org Trash specification lays it
// out: a file on the home folder's disk goes to "$XDG_DATA_HOME/Trash"; one
// on another disk goes to that disk's own trash at the top of its mount
// (".Trash/$uid" when the administrator made a shared ".Trash", else
// ".Trash-$uid"). Each trashed item sits in the trash's "files" folder with a
// ".trashinfo" file of the same name in "info" that says where it came from
// and when, so the file manager can list and put it back.
//
// The calls block on the file system only and keep no state: any thread may
// call them. A move is one rename (the trash always lies on the item's own
// disk), so an item is never copied and never half moved.

#include <filesystem>

#include "platform/user_env.h"
#include "util/error.h"

namespace fernhold::platform {

// Where a trashed item went.
struct Trashed {
  std::filesystem::path file;  // the item itself, in the trash's "files"
  std::filesystem::path info;  // its ".trashinfo" in the trash's "info"

  friend bool operator==(const Trashed&, const Trashed&) = default;
};

// Moves the file, link or folder at `item` (an absolute path; a final link
// is moved, not followed) into the trash of its disk and records where it
// came from. A disk without a trash of ours that we may make fails with
// "{item} cannot be moved to the Trash: {top of its mount} has no trash
// folder", and nothing moves.
[[nodiscard]] util::Result<Trashed> move_to_trash(const std::filesystem::path& item,
                                                  const UserEnv& env = *system_env());

// Puts a trashed item back at `to` (never over something there:
// `file_exists` then) and forgets its record: the undo of `move_to_trash`.
[[nodiscard]] util::Result<void> restore_from_trash(const Trashed& trashed,
                                                    const std::filesystem::path& to);

}  // namespace fernhold::platform
