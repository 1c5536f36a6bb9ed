#pragma once

// Paths inside a synced folder. Absolute paths keep the folder's spelling as
// the user gave it; relative paths are "/"-joined texts without a leading
// "/", the folder root itself being the empty text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernhold::engine {

// The components of a path's bytes: repeated separators and "." components
// dropped, but a leading "." kept; a leading "/" is the first component.
std::vector<std::string_view> components(std::string_view path);

// The path rebuilt from its components.
std::string normal_form(std::string_view path);

// The path of `path` relative to `root` as text (invalid byte sequences
// replaced), none when it does not lie under `root`, compared component by
// component.
std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

// The same for a path known to lie under `root`; anything else gives the
// empty text.
std::string rel_of(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether `inner` is `outer` or lies inside it, component by component.
bool within(const std::filesystem::path& outer, const std::filesystem::path& inner);
// The same for relative texts; the empty text contains everything.
bool within_rel(std::string_view outer, std::string_view inner);

// The directory part of a relative path ("" for a name in the root), and its
// last component.
std::string_view parent_rel(std::string_view rel);
std::string_view name_rel(std::string_view rel);

// The spelling the disk uses for a relative path below `root`: each
// component as its directory lists it, an exact match first. None when a
// directory on the way cannot be listed or holds no such name. Names match
// the way this platform's file systems identify them.
std::optional<std::string> disk_case(const std::filesystem::path& root, std::string_view path);

// Modification times as signed nanoseconds since the epoch, negative before
// it, clamped to the range of the result.
int64_t to_ns(int64_t sec, uint32_t nsec);

}  // namespace fernhold::engine
