// Build-time generator: compresses every file of the web bundle with Brotli
// and writes them, with their paths and content types, as one C++ source.
//
//   fernhold_embed OUTPUT.cpp DIST_DIR

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Type {
  const char* extension;
  const char* content_type;
};

// The types of the files a web bundle holds; anything else is served as
// plain bytes.
constexpr Type kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
};

const char* content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  for (const Type& t : kTypes) {
    if (ext == t.extension) return t.content_type;
  }
  return "application/octet-stream";
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compress(const std::string& plain, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal holding `bytes`, in lines of modest length.
void write_literal(std::ostream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  out << "    \"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    out << "\\x" << hex[c >> 4] << hex[c & 15];
    if (++col == 32) {
      out << "\"\n    \"";
      col = 0;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp DIST_DIR\n", argv[0]);
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path dist = argv[2];
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) {
    std::fprintf(stderr, "reading %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::ranges::sort(files);

  std::ostringstream out;
  out << "// Generated from the web bundle by fernhold_embed; do not edit.\n"
         "#include \"app/shell/bundle.h\"\n\n"
         "namespace fernhold::app::shell {\n"
         "namespace {\n\n";
  std::ostringstream table;
  size_t index = 0;
  for (const fs::path& file : files) {
    const std::string plain = read(file);
    std::string packed;
    if (!compress(plain, packed)) {
      std::fprintf(stderr, "compressing %s failed\n", file.c_str());
      return 1;
    }
    out << "constexpr char kFile" << index << "[] =\n";
    write_literal(out, packed);
    out << ";\n\n";
    const std::string path = "/" + fs::relative(file, dist).generic_string();
    // Bundle names are plain; anything else would need quoting in C++ and URLs.
    if (!std::ranges::all_of(path, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' ||
                 c == '_';
        })) {
      std::fprintf(stderr, "unexpected file name in the bundle: %s\n", path.c_str());
      return 1;
    }
    table << "    {\"" << path << "\", \"" << content_type(file) << "\", {kFile" << index << ", "
          << packed.size() << "}, " << plain.size() << "},\n";
    ++index;
  }
  out << "constexpr EmbeddedFile kFiles[] = {\n"
      << table.str() << "};\n\n"
      << "}  // namespace\n\n"
         "std::span<const EmbeddedFile> embedded_files() {\n"
         "  return kFiles;\n"
         "}\n\n"
         "}  // namespace fernhold::app::shell\n";
  if (files.empty()) {
    std::fprintf(stderr, "%s holds no files: build the web interface first\n", dist.c_str());
    return 1;
  }

  // Rewrite only when the text changed, so that nothing recompiles for
  // nothing.
  const std::string text = out.str();
  if (fs::exists(output) && read(output) == text) return 0;
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::fprintf(stderr, "writing %s failed\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, output);
  return 0;
}
