#pragma once

// The self-updater. A self-contained install (a folder the user may write,
// holding bin/fernhold) reads a published update description now and then,
// downloads a newer version's archive into the user's private cache while
// hashing it, checks the archive's Ed25519 signature against the publisher's
// key built into the program before unpacking it there, and keeps it ready.
// A ready update is installed by a small script that waits for this process
// to end, swaps the install folder and starts the new program.
//
// Threads: `Updater` owns one thread, "updates", started by `start` when this
// install can update itself. `status`, `check_now` and `install` may be called
// from any thread. The updater's three locks (status, wake-up, ready
// archive) are never held together; `Host` is called with none of them held,
// except that a failed check is logged under the status lock.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/user_env.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace fernhold::app::update {

// The description is read into memory up to this size.
inline constexpr uint64_t kMaxDescriptionBytes = 65'536;
// Larger archives are refused before they are downloaded.
inline constexpr uint64_t kMaxArchiveBytes = 314'572'800;

// The updater's status record, as the interface receives it.
struct Status {
  bool canUpdate = false;
  std::optional<std::string> whyNot;
  std::string current;
  std::optional<int64_t> checkedMs;
  bool checking = false;
  std::optional<std::string> available;
  std::string notes;
  bool ready = false;
  std::optional<std::string> error;

  friend bool operator==(const Status&, const Status&) = default;
};

// Writes the record's members, in their order, into an object the caller
// opened (the status command adds one more member before closing it).
void write_fields(util::json::Writer& out, const Status& status);

// The update description.
struct Manifest {
  std::string version;    // a semantic version, maybe preceded by "v"s
  std::string url;        // where the archive lies
  std::string sha256;     // the archive's digest in hexadecimal
  uint64_t size = 0;      // the archive's size in bytes
  std::string notes;      // release notes, "" when absent
  std::string published;  // read and not used
  std::string signature;  // the archive's Ed25519ph signature, hexadecimal; "" when absent
};

// Reads a description; fails with the JSON reader's message.
[[nodiscard]] util::Result<Manifest> read_manifest(std::string_view text);

// Where the description is read: `FERNHOLD_UPDATE_URL` when set, not empty and
// valid UTF-8 (marked as overridden), else the built-in https address.
struct Source {
  std::string url;
  bool overridden = false;

  // Plain http is allowed only to 127.0.0.1, and only when an override names
  // such an address (a test server); everything else must be https.
  bool allows_loopback_http() const;

  friend bool operator==(const Source&, const Source&) = default;
};
Source update_url(const platform::UserEnv& env = *platform::system_env());
// The same from a given value of the variable (nullopt: unset).
Source update_url_from(const std::optional<std::string>& variable);

// The platform part of archive and description names, as "linux-x86_64".
std::string_view platform_tag();
// "Fernhold_{version}_{platform}.tar.gz", the name of a downloaded archive.
std::string archive_name(std::string_view version);
// The version in an archive's file name, or nullopt when the name does not
// have the form of `archive_name` (the version may be empty).
std::optional<std::string> downloaded_version(const std::filesystem::path& archive);

// The per-user folder where archives are downloaded and unpacked:
// $XDG_CACHE_HOME/Fernhold/update; nullopt without a home folder.
std::optional<std::filesystem::path> download_dir(
    const platform::UserEnv& env = *platform::system_env());

// An Ed25519 public key.
using PublicKey = std::array<unsigned char, 32>;
// The publisher's key built into this program; nullopt when the build holds
// only the placeholder (then this program cannot update itself).
std::optional<PublicKey> builtin_public_key();
// A key from 64 hexadecimal digits.
std::optional<PublicKey> public_key_from_hex(std::string_view hex);

// ---- Install folder, checks and the relaunch (update_install.cpp) ----

// The install folder of an executable: the folder above its "bin" folder,
// when the executable is named "fernhold" and does not run from a
// transient mount; nullopt otherwise.
std::optional<std::filesystem::path> installed_folder(const std::filesystem::path& executable);

// Whether an install folder belongs to the system (under /usr), where the
// package manager, not the program, replaces it.
bool system_install(const std::filesystem::path& folder);

// The install folder of the running program, or why it has none.
[[nodiscard]] util::Result<std::filesystem::path> own_install(
    const util::Result<std::filesystem::path>& executable);

// Why this program cannot replace itself, or nullopt when it can.
std::optional<std::string> why_not(const util::Result<std::filesystem::path>& executable,
                                   const std::optional<PublicKey>& key);

// Where version `version` of an archive is unpacked: the archive's sibling
// folder "Fernhold {version}", and in it the install folder "Fernhold".
std::filesystem::path staged(const std::filesystem::path& archive, std::string_view version);

// Checks the archive's signature, then unpacks it into its staging place and
// checks that it holds a program; returns the staged install folder.
[[nodiscard]] util::Result<std::filesystem::path> verify(const std::filesystem::path& archive,
                                                         std::string_view version,
                                                         std::string_view signature,
                                                         const PublicKey& key);

// The script that swaps the install folder once process $1 has ended.
std::string_view relaunch_script();

// The first entry of the install folder, or the folder itself when it can't
// be listed, that an install of the unpacked update `bundle` has not at the
// same place: the swap deletes the install folder with all it holds, so it
// must be Fernhold's own folder, not one like ~/.local that holds
// bin/fernhold among much else. None when everything matches.
std::optional<std::filesystem::path> foreign_entry(const std::filesystem::path& install,
                                                   const std::filesystem::path& bundle);

// Starts the relaunch script detached: it waits for `pid` to end (at most
// 60 s), moves `staged_folder` to `install_folder` (restoring the old one when
// that fails) and starts the program there, with "--hidden" unless `shown`.
[[nodiscard]] util::Result<void> start_relaunch(int pid, const std::filesystem::path& staged_folder,
                                                const std::filesystem::path& install_folder,
                                                bool shown);

// A verified archive waiting to be installed, with the signature it was
// verified with (needed again when its unpacked copy has gone).
struct Ready {
  std::filesystem::path archive;
  std::string signature;
};

// Starts the installation of `ready` for when process `pid` (this one) has
// ended; does not wait for it.
[[nodiscard]] util::Result<void> run_after_exit(
    const Ready& ready, bool shown, const PublicKey& key,
    const util::Result<std::filesystem::path>& executable, int pid);

// ---- The updater ----

// What the updater needs of the application. Called from the updater's
// thread and from whichever thread calls `Updater::install`.
class Host {
 public:
  virtual ~Host() = default;
  // Whether the main window is shown.
  virtual bool shown() const = 0;
  // The settings' automatic-update switch (unset counts as on).
  virtual bool auto_update() const = 0;
  // Whether every folder is synced or paused (the overview's state is
  // "synced" or "paused"), so that nobody misses a restart.
  virtual bool all_settled() const = 0;
  // Quits the application in the ordinary way. May be called on the
  // updater's thread: the quitting itself belongs on the main thread, and the
  // `Updater` must outlive this call.
  virtual void quit() = 0;
  // Writes a line to the application log.
  virtual void log(std::string_view line) = 0;
};

struct Options {
  std::string current;                                // this program's version
  Source source;                                      // where the description is read
  std::optional<PublicKey> key;                       // the publisher's key
  std::optional<std::filesystem::path> download_dir;  // the private download folder
  util::Result<std::filesystem::path> executable = util::fail(util::Error("unknown"));
  std::shared_ptr<const util::Clock> clock = util::SystemClock::shared();
  int pid = 0;  // the process an installation waits for; 0: this one

  // Everything for the running program.
  static Options for_this_program();
};

// First check this long after `start`, then every `kCheckEvery`.
inline constexpr std::chrono::seconds kFirstCheckAfter{120};
inline constexpr std::chrono::seconds kCheckEvery{6 * 3600};
// A ready update's chance to be installed is weighed this often.
inline constexpr std::chrono::seconds kWakeEvery{60};

class Updater {
 public:
  Updater(Host& host, Options options);
  // Stops the thread (an unfinished download is abandoned) and waits for it.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Called once at start-up: fills in the status's version and whether this
  // install can update itself, and only then starts the thread.
  void start();
  Status status() const;
  // Asks the thread to check at once; does nothing when it was never started.
  void check_now();
  // Starts installing the ready update and quits the application.
  [[nodiscard]] util::Result<void> install();

  // One check: reads the description and, when it offers a newer version,
  // downloads and verifies it. Its outcome goes into the status record.
  void look();
  // One turn of the thread's loop after its wait: checks when due, then
  // installs a ready update when nobody is looking; true when it did.
  bool step(bool check_requested);

 private:
  void run();
  [[nodiscard]] util::Result<void> look_once();
  [[nodiscard]] util::Result<void> download(const struct Manifest& manifest,
                                            const std::string& version);

  Host& host_;
  Options options_;

  mutable std::mutex status_mu_;
  Status status_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool check_requested_ = false;
  bool stopping_ = false;

  std::mutex ready_mu_;
  std::optional<Ready> ready_;

  std::chrono::steady_clock::time_point next_check_{};
  std::shared_ptr<util::StopSignal> stop_ = std::make_shared<util::StopSignal>();
  std::thread thread_;
};

}  // namespace fernhold::app::update
