/*
 * Maps anonymous private pages, which the kernel hands out zeroed, and turns a failed mapping into
 * nullptr.
 */
#include <sys/mman.h>

#include "platform/memory.h"

namespace fernhold::platform {

void* map_memory(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_memory(void* memory, size_t bytes) {
  ::munmap(memory, bytes);
}

}  // namespace fernhold::platform
