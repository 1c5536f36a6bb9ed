/*
 * Every file's content counts as local here: one shared, stateless object answers false for any
 * status.
 */
#include "platform/content.h"

namespace fernhold::platform {
namespace {

class AlwaysHere final : public ContentPlacement {
 public:
  bool elsewhere(const FileStatus&) const override { return false; }
};

}  // namespace

const ContentPlacement& local_content() {
  static const AlwaysHere placement;
  return placement;
}

}  // namespace fernhold::platform
