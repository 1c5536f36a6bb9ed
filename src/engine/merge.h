#pragma once

// Three-way merge of small texts, for concurrent edits of one file.

#include <optional>

#include "util/bytes.h"

namespace fernhold::engine::merge {

// Texts larger than this are not merged...
inline constexpr size_t kMaxMerge = 4 * 1024 * 1024;
// ...nor those with a NUL byte this near their start (binary content).
inline constexpr size_t kBinaryProbe = 8000;

// Whether `data` may take part in a merge: small enough and text.
bool mergeable(util::ByteView data);

// `ours` and `theirs` both changed from `base`: the merged content, or
// nothing when the edits overlap or one of the three is not a small text.
std::optional<util::Bytes> merge(util::ByteView base, util::ByteView ours, util::ByteView theirs);

}  // namespace fernhold::engine::merge
