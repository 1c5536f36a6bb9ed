#pragma once

// The web interface's files, compiled into the program Brotli-compressed
// (by tools/embed.cpp at build time) and decompressed when asked for.
// Read-only data: any thread may ask at any time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace fernhold::app::shell {

struct EmbeddedFile {
  std::string_view path;          // absolute: "/index.html"
  std::string_view content_type;  // as served
  std::string_view stored;        // the Brotli stream
  size_t size;                    // bytes once decompressed
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embedded_files();

struct Asset {
  std::string content_type;
  std::string bytes;
};

// The file at `path` ("/" answers "/index.html"), decompressed. Fails for a
// path that names no file, and for a stream that does not decompress to its
// recorded size.
[[nodiscard]] util::Result<Asset> load_asset(std::string_view path);

// The content security policy every page runs under.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// `html` with the policy as a <meta http-equiv> element right after the
// opening <head> tag (at the very start when there is none), so that it
// governs everything the page loads.
std::string with_policy(std::string_view html);

}  // namespace fernhold::app::shell
