#include "support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace fernhold::fuzz {

namespace fs = std::filesystem;

uint8_t Input::byte() {
  if (rest_.empty()) return 0;
  auto b = static_cast<uint8_t>(rest_.front());
  rest_.remove_prefix(1);
  return b;
}

uint16_t Input::u16() {
  uint16_t low = byte();
  return static_cast<uint16_t>(low | (byte() << 8));
}

std::string_view Input::take(size_t n) {
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(out.size());
  return out;
}

std::string_view Input::until(std::string_view sep) {
  size_t at = rest_.find(sep);
  if (at == std::string_view::npos) return rest();
  std::string_view out = rest_.substr(0, at);
  rest_.remove_prefix(at + sep.size());
  return out;
}

std::string_view Input::rest() {
  return take(rest_.size());
}

const store::Key& test_master() {
  static const store::Key key = [] {
    store::Key k;
    for (size_t i = 0; i < k.size(); ++i)
      k[i] = static_cast<uint8_t>(0xf0 + i);
    return k;
  }();
  return key;
}

const store::Keys& test_keys() {
  static const store::Keys keys(test_master());
  return keys;
}

namespace {

fs::path make_scratch_root() {
  fs::path parent =
      access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (parent / "fernhold-fuzz-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

// Never destroyed, so that the handler removing it at exit can still read
// it: a static made after that handler's registration would be destroyed
// before the handler runs.
const fs::path& scratch_root() {
  static const fs::path* root = new fs::path(make_scratch_root());
  return *root;
}

void empty_folder(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

fs::path scratch() {
  static const bool registered = [] {
    // Removed when the process ends normally; a crash leaves it behind for
    // the post-mortem.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_root(), ec);
    });
    return true;
  }();
  (void)registered;
  empty_folder(scratch_root());
  return scratch_root();
}

void write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ---- MemoryBackend ----

store::Result<void> MemoryBackend::put(std::string_view key, store::ByteView data) {
  std::lock_guard lock(mu_);
  objects_.insert_or_assign(std::string(key), store::Bytes(data.begin(), data.end()));
  return {};
}

store::Result<store::Bytes> MemoryBackend::get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return store::fail(store::Error::not_found(std::string(key)));
  return it->second;
}

store::Result<store::Bytes> MemoryBackend::get_range(std::string_view key, uint64_t offset,
                                                     uint64_t len) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return store::fail(store::Error::not_found(std::string(key)));
  const store::Bytes& b = it->second;
  if (offset > b.size() || len > b.size() - offset) {
    return store::fail(store::Error::corrupt("range past the end"));
  }
  auto first = b.begin() + static_cast<ptrdiff_t>(offset);
  return store::Bytes(first, first + static_cast<ptrdiff_t>(len));
}

store::Result<bool> MemoryBackend::exists(std::string_view key) {
  std::lock_guard lock(mu_);
  return objects_.contains(key);
}

store::Result<void> MemoryBackend::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = objects_.find(key); it != objects_.end()) objects_.erase(it);
  return {};
}

store::Result<std::vector<std::string>> MemoryBackend::list(std::string_view prefix) {
  std::lock_guard lock(mu_);
  std::vector<std::string> keys;
  for (auto it = objects_.lower_bound(prefix);
       it != objects_.end() && it->first.starts_with(prefix); ++it)
    keys.push_back(it->first);
  return keys;
}

store::Result<std::vector<std::string>> MemoryBackend::folders() {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [key, bytes] : objects_) {
    size_t slash = key.find('/');
    if (slash == std::string::npos) continue;
    std::string name = key.substr(0, slash);
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace fernhold::fuzz
