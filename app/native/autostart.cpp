/*
 * Keeps a login entry on disk in step with a wanted on or off state. The running program's path
 * and the entry's path are worked out first; when either is absent, the request succeeds without
 * touching the disk. For on, the entry's text is built from the program's path, compared with the
 * file and written only when they differ. For off, the file is removed.
 */
#include "app/native/autostart.h"

#include <fmt/format.h>

#include "app/native/update.h"
#include "platform/files.h"
#include "platform/self.h"
#include "platform/user_env.h"
#include "util/utf8.h"

namespace fernhold::app::autostart::imp {
namespace {

namespace fs = std::filesystem;

// One argument of an Exec line: quoted, with the characters that are
// special inside quotes escaped and "%" doubled (field codes), then
// escaped once more by the rules for string values, which a reader undoes
// first.
std::string exec_argument(std::string_view arg) {
  // A path part a$b becomes a\$b in this pass and a\\$b in the next; 50% becomes 50%% here and
  // then stays as it is.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  // Must run over the finished quoted text, so that the backslashes added above are doubled too. A
  // newline in the path turns into two characters and so cannot end the Exec line early.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> installed_exe() {
  auto exe = platform::executable_path();
  if (!exe || !update::installed_folder(*exe)) return std::nullopt;
  return *exe;
}

std::optional<fs::path> agent_file(const platform::UserEnv& env) {
  auto config = platform::user_config_dir(env);
  if (!config) return std::nullopt;
  return *config / "autostart" / fmt::format("{}.desktop", kLabel);
}

// The same path must give the same bytes each time, because the text is also what an existing
// entry is compared with to tell whether it is current.
std::string agent(const fs::path& executable) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Fernhold\n"
      "Exec={} --hidden\n"
      "Terminal=false\n",
      exec_argument(util::lossy_utf8(executable.string())));
}

util::Result<void> set(bool on) {
  return set(on, installed_exe(), agent_file());
}

util::Result<void> set(bool on, const std::optional<fs::path>& exe,
                       const std::optional<fs::path>& file) {
  if (!exe || !file) return {};
  if (!on) {
    std::error_code ec;
    // A file that is already gone sets no error here, so turning off twice succeeds.
    fs::remove(*file, ec);
    if (ec) {
      return util::fail(
          util::Error::from_code(ec).context("couldn't stop Fernhold starting at login"));
    }
    return {};
  }
  std::string text = agent(*exe);
  // One byte more than the text is allowed, so a longer entry that merely begins with the right
  // text cannot pass as equal.
  if (auto have = platform::read_regular(*file, {.limit = text.size() + 1});
      have && *have == text) {
    return {};
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return util::fail(util::Error::from_code(ec));
  // A name the desktop does not read as an entry while it is written.
  const fs::path temp = file->parent_path() / ("." + file->filename().string() + ".tmp");
  if (auto w = platform::replace_file(*file, temp, util::as_bytes(text)); !w) {
    // Cleanup only: its result in `ec` is ignored and the caller gets the write's own error.
    fs::remove(temp, ec);
    return util::fail(std::move(w.error()).context(
        fmt::format("couldn't set Fernhold to start at login ({})", file->string())));
  }
  return {};
}

}  // namespace fernhold::app::autostart::imp
