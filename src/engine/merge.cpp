/*
 * Merges three versions of a small text through libgit2, after refusing any input that is too
 * large or looks binary.
 */
#include "engine/merge.h"

#include <git2/global.h>
#include <git2/merge.h>

#include <algorithm>
#include <mutex>

namespace fernhold::engine::merge {
namespace {

// Borrows the bytes without copying, so `data` must outlive the merge call.
git_merge_file_input input_of(util::ByteView data) {
  git_merge_file_input in = GIT_MERGE_FILE_INPUT_INIT;
  in.ptr = reinterpret_cast<const char*>(data.data());
  in.size = data.size();
  return in;
}

}  // namespace

bool mergeable(util::ByteView data) {
  if (data.size() > kMaxMerge) return false;
  // The smaller length keeps `first` in bounds: a 10-byte text is probed for 10 bytes, and an
  // empty one passes.
  const auto probe = data.first(std::min(data.size(), kBinaryProbe));
  return std::ranges::find(probe, uint8_t{0}) == probe.end();
}

std::optional<util::Bytes> merge(util::ByteView base, util::ByteView ours, util::ByteView theirs) {
  if (!mergeable(base) || !mergeable(ours) || !mergeable(theirs)) return std::nullopt;
  // The library's global state is set up once and kept for the process.
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });

  const git_merge_file_input b = input_of(base), o = input_of(ours), t = input_of(theirs);
  git_merge_file_options opts = GIT_MERGE_FILE_OPTIONS_INIT;
  git_merge_file_result result{};
  if (git_merge_file(&result, &b, &o, &t, &opts) != 0) return std::nullopt;
  std::optional<util::Bytes> out;
  // Overlapping edits also return 0, with conflict markers in the text; this flag keeps that text
  // out.
  if (result.automergeable) {
    const auto* p = reinterpret_cast<const uint8_t*>(result.ptr);
    out.emplace(p, p + result.len);
  }
  // Frees libgit2's buffer, conflicted or not, once `out` has its own copy.
  git_merge_file_result_free(&result);
  return out;
}

}  // namespace fernhold::engine::merge
