/*
 * Finds an embedded file by its exact path and decompresses it, and can insert the content
 * security policy into HTML. The two are separate steps: load_asset returns the page as it was
 * embedded, and with_policy works on any text given. Neither keeps state between calls.
 */
#include "app/shell/bundle.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace fernhold::app::shell {

util::Result<Asset> load_asset(std::string_view path) {
  if (path == "/") path = "/index.html";
  auto files = embedded_files();
  auto it = std::ranges::find(files, path, &EmbeddedFile::path);
  if (it == files.end())
    return util::fail(util::Error(fmt::format("{} is not in the bundle", path)));
  std::string bytes(it->size, '\0');
  size_t size = bytes.size();
  // One extra byte of room would show a stream longer than recorded.
  bytes.push_back('\0');
  size_t room = bytes.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(
      it->stored.size(), reinterpret_cast<const uint8_t*>(it->stored.data()), &room,
      reinterpret_cast<uint8_t*>(bytes.data()));
  // A 10-byte file offers 11 bytes of room: a stream giving 11 decodes but fails the size test,
  // and a longer one fails to decode.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || room != size) {
    return util::fail(util::Error(fmt::format("{} in the bundle is damaged", path)));
  }
  bytes.resize(size);
  return Asset{std::string(it->content_type), std::move(bytes)};
}

std::string with_policy(std::string_view html) {
  const std::string meta = fmt::format(
      R"(<meta http-equiv="Content-Security-Policy" content="{}">)", kContentSecurityPolicy);
  // Find "<head" followed by ">" or whitespace, ignoring case.
  size_t at = 0;
  for (size_t i = 0; i + 5 <= html.size(); ++i) {
    if (html[i] != '<') continue;
    std::string tag;
    for (size_t j = 1; j < 5; ++j)
      tag += static_cast<char>(std::tolower(static_cast<unsigned char>(html[i + j])));
    if (tag != "head") continue;
    const size_t after = i + 5;
    // Passes over longer names such as header.
    if (after < html.size() && html[after] != '>' &&
        !std::isspace(static_cast<unsigned char>(html[after]))) {
      continue;
    }
    const size_t close = html.find('>', after);
    // An unclosed tag leaves at 0, so the policy goes first.
    if (close == std::string_view::npos) break;
    // With bare html and head tags opening the text, i is 6 and close 11, so the policy goes in at
    // 12.
    at = close + 1;
    break;
  }
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, at));
  out.append(meta);
  out.append(html.substr(at));
  return out;
}

}  // namespace fernhold::app::shell
