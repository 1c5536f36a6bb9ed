#pragma once

// What the fuzz targets share: reading an input piece by piece, the fixed
// test key that lets a target seal what the fuzzer made, a scratch folder,
// and a storage back end in memory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "store/crypto.h"

namespace fernhold::fuzz {

// Reads an input front to back; a read past the end gives zeros or less
// text, never an error, so every input means something.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  uint8_t byte();
  // Two bytes, little endian.
  uint16_t u16();
  std::string_view take(size_t n);
  // Everything up to the next `sep` (or the end), consumed with `sep`.
  std::string_view until(std::string_view sep);
  std::string_view rest();

 private:
  std::string_view rest_;
};

// A master key every target and seed generator uses, and its working keys.
const store::Key& test_master();
const store::Keys& test_keys();

// A folder of this process's own, emptied before it is handed out; in
// memory where /dev/shm is writable.
std::filesystem::path scratch();
void write_file(const std::filesystem::path& path, std::string_view content);

// Objects in a map, for readers that take a back end.
class MemoryBackend final : public store::Backend {
 public:
  store::Result<void> put(std::string_view key, store::ByteView data) override;
  store::Result<store::Bytes> get(std::string_view key) override;
  store::Result<store::Bytes> get_range(std::string_view key, uint64_t offset,
                                        uint64_t len) override;
  store::Result<bool> exists(std::string_view key) override;
  store::Result<void> remove(std::string_view key) override;
  store::Result<std::vector<std::string>> list(std::string_view prefix) override;
  store::Result<std::vector<std::string>> folders() override;

 private:
  std::mutex mu_;
  std::map<std::string, store::Bytes, std::less<>> objects_;
};

}  // namespace fernhold::fuzz
