#pragma once

// What the maintenance thread tells its engine. The engine drains the channel
// on every pass of its loop; a note sent after the engine has gone is dropped.

#include <variant>

#include "engine/activity.h"
#include "store/gc.h"
#include "util/channel.h"

namespace fernhold::engine::maintain {

struct Note {
  // To be reported like the engine's own activities.
  using Activity = engine::Activity;
  // Live chunks taken out of a mostly dead pack, each still in its sealed
  // envelope, to be uploaded again.
  struct Repack {
    store::gc::Rescued chunks;
  };

  std::variant<Activity, Repack> value;
};

using NoteSender = util::Sender<Note>;
using NoteReceiver = util::Receiver<Note>;

}  // namespace fernhold::engine::maintain
