// Writes a tree of small source-like files for the scale benchmarks:
//
//   make_tree N DIR [SEED]
//
// N files in nested folders of about 100 files each, mostly 200 to 2,000
// bytes of C-like text, one file in 5,000 between 64 KiB and 1 MiB. The same
// N and SEED give the same paths and bytes on every run; every file's text
// differs, so the vault holds one chunk per small file at least, as a real
// source tree would. DIR must not exist yet.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kDefaultSeed = 20261218;
constexpr size_t kPerFolder = 100;
// Folder names per level: a million files make four levels.
constexpr size_t kFanOut = 20;
constexpr size_t kLargeEvery = 5000;
constexpr size_t kSmallMin = 200, kSmallSpread = 1800;
constexpr size_t kLargeMin = 64 << 10, kLargeSpread = (1 << 20) - kLargeMin;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_tree: %s\n", what.c_str());
  std::exit(1);
}

// splitmix64: small, fast and the same everywhere.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

constexpr std::string_view kWords[] = {
    "count", "index", "buffer", "length", "value",  "state", "result", "entry",  "node",
    "table", "path",  "name",   "offset", "limit",  "flags", "error",  "handle", "cursor",
    "item",  "block", "size",   "next",   "parent", "child", "key",    "data"};
constexpr std::string_view kTypes[] = {"int", "size_t", "uint64_t", "bool", "char*", "double"};
constexpr std::string_view kExtensions[] = {".c", ".h", ".cpp", ".py", ".ts", ".go", ".rs"};

std::string_view word(Random& r) {
  return kWords[r.below(std::size(kWords))];
}

// C-like lines up to `size` bytes, beginning with a line that names the
// file so that no two files are alike.
std::string text(Random& r, size_t file, size_t size) {
  std::string out = "// generated file " + std::to_string(file) + "\n";
  while (out.size() < size) {
    switch (r.below(4)) {
      case 0:
        out += "static ";
        out += kTypes[r.below(std::size(kTypes))];
        out += " ";
        out += word(r);
        out += "_";
        out += word(r);
        out += "(";
        out += kTypes[r.below(std::size(kTypes))];
        out += " ";
        out += word(r);
        out += ") {\n";
        break;
      case 1:
        out += "  if (";
        out += word(r);
        out += " > " + std::to_string(r.below(4096)) + ") return ";
        out += word(r);
        out += ";\n";
        break;
      case 2:
        out += "  ";
        out += word(r);
        out += " = ";
        out += word(r);
        out += " * " + std::to_string(r.below(1000)) + " + ";
        out += word(r);
        out += ";\n";
        break;
      default:
        out += "}\n\n";
        break;
    }
  }
  out.resize(size);
  out.back() = '\n';
  return out;
}

// The folder of file `i`: its folder number written in base kFanOut, one
// level per digit, as deep as the largest folder number needs.
std::string folder_of(size_t folder, size_t levels) {
  std::string out;
  for (size_t l = levels; l-- > 0;) {
    size_t digit = folder;
    for (size_t k = 0; k < l; ++k)
      digit /= kFanOut;
    digit %= kFanOut;
    static constexpr std::string_view kLevel[] = {"mod", "pkg", "src", "lib", "part"};
    if (!out.empty()) out += '/';
    out += kLevel[std::min<size_t>(levels - 1 - l, std::size(kLevel) - 1)];
    out += std::to_string(digit);
  }
  return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) die(path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(path.string() + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) die("usage: make_tree N DIR [SEED]");
  char* end = nullptr;
  const unsigned long long n = std::strtoull(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || n == 0) die("N must be a positive number");
  uint64_t seed = kDefaultSeed;
  if (argc == 4) seed = std::strtoull(argv[3], nullptr, 10);
  const fs::path root = argv[2];
  std::error_code ec;
  if (fs::exists(root, ec)) die(root.string() + " exists already");

  const size_t folders = (n + kPerFolder - 1) / kPerFolder;
  size_t levels = 1;
  for (size_t span = kFanOut; span < folders; span *= kFanOut)
    ++levels;

  Random r{seed};
  uint64_t bytes = 0;
  std::string made;  // the last folder made
  for (size_t i = 0; i < n; ++i) {
    const std::string folder = folder_of(i / kPerFolder, levels);
    if (folder != made) {
      fs::create_directories(root / folder, ec);
      if (ec) die((root / folder).string() + ": " + ec.message());
      made = folder;
    }
    const bool large = i % kLargeEvery == kLargeEvery / 2;
    const size_t size =
        large ? kLargeMin + r.below(kLargeSpread) : kSmallMin + r.below(kSmallSpread);
    std::string name = std::string(word(r)) + "_" + std::to_string(i) +
                       std::string(kExtensions[r.below(std::size(kExtensions))]);
    write_file(root / folder / name, text(r, i, size));
    bytes += size;
  }
  std::printf("%llu files, %llu bytes, %zu folders under %s\n", n,
              static_cast<unsigned long long>(bytes), folders, root.c_str());
  return 0;
}
