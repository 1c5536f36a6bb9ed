#pragma once

// Large working memory taken straight from the kernel, for buffers whose
// size comes from outside (key derivation costs read from a vault): a size
// the machine cannot give fails here, where an allocator might abort the
// process instead. Any thread may call these.

#include <cstddef>

namespace fernhold::platform {

// `bytes` of zeroed, private, readable and writable memory; nullptr when the
// kernel refuses.
void* map_memory(size_t bytes);
// Gives back memory from `map_memory`, with the same size.
void unmap_memory(void* memory, size_t bytes);

}  // namespace fernhold::platform
