#pragma once

// What the maintenance thread tells its engine. The engine drains the channel
// on every pass of its loop; a note sent after the engine has gone is dropped.

#include <utility>
#include <variant>
#include <vector>

#include "engine/activity.h"
#include "store/crypto.h"
#include "util/bytes.h"
#include "util/channel.h"

namespace fernhold::engine::maintain {

struct Note {
  // To be reported like the engine's own activities.
  using Activity = engine::Activity;
  // Live chunks taken out of a mostly dead pack, each still in its sealed
  // envelope, to be uploaded again.
  struct Repack {
    std::vector<std::pair<store::ChunkId, util::Bytes>> chunks;
  };

  std::variant<Activity, Repack> value;
};

using NoteSender = util::Sender<Note>;
using NoteReceiver = util::Receiver<Note>;

}  // namespace fernhold::engine::maintain
