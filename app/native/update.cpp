/*
 * Finds, downloads, verifies and installs new versions of the program on a background thread. run
 * wakes at intervals or after check_now and calls step, which looks for an update when a check is
 * due and installs one that is ready once the host's conditions are met. look_once reads the
 * published description and compares versions; download puts an archive in ready_ only after its
 * size, digest and signature have passed. wake_mu_ guards the stop and request flags, ready_mu_
 * the ready archive and status_mu_ the status shown to others; the code here takes them one at a
 * time.
 */
#include "app/native/update.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "app/native/semver.h"
#include "app/native/update_http.h"
#include "app/native/version.h"
#include "platform/files.h"
#include "platform/private_dir.h"
#include "platform/self.h"
#include "platform/thread.h"
#include "platform/user_env.h"
#include "util/bytes.h"
#include "util/hex.h"
#include "util/utf8.h"

#ifndef FERNHOLD_UPDATE_PUBLIC_KEY
// The key is fixed when the program is built; a definition given to the compiler takes precedence
// over this one.
#define FERNHOLD_UPDATE_PUBLIC_KEY ""
#endif

namespace fernhold::app::update {
namespace {

constexpr std::string_view kArchivePrefix = "Fernhold_";
// Bounds the memory digest_file needs, whatever the size of the file.
constexpr size_t kPieceBytes = 64 * 1024;

// Lower-case, trimmed text for comparing published digests.
std::string normalized_digest(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(kSpace);
  // Text that is all blanks becomes empty and so matches no computed digest.
  if (first == text.npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string archive_suffix() {
  return fmt::format("_{}.tar.gz", platform_tag());
}

// The ".part" name a download is written under: the last extension "gz"
// becomes "part".
std::filesystem::path part_path(const std::filesystem::path& archive) {
  // "Fernhold_1.2.0_os-arch.tar.gz" becomes "Fernhold_1.2.0_os-arch.tar.part". That no longer ends
  // in the archive suffix, so downloaded_version does not take an unfinished file for an archive.
  std::filesystem::path p = archive;
  return p.replace_extension(".part");
}

// Serves for one digest: hex finalises the context, so neither update nor a second hex may follow
// it. Copying is deleted because two objects would free the same context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view piece) { EVP_DigestUpdate(ctx_, piece.data(), piece.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return util::to_hex(std::span<const uint8_t>(digest, n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

struct FileDigest {
  uint64_t size = 0;
  std::string sha256;
};

// Size and SHA-256 of a whole file.
util::Result<FileDigest> digest_file(const std::filesystem::path& path) {
  auto fd = platform::open_for_reading(path);
  if (!fd) return util::fail(std::move(fd.error()));
  Sha256 hash;
  FileDigest out;
  std::vector<uint8_t> buf(kPieceBytes);
  for (;;) {
    auto n = platform::read_some(*fd, buf);
    if (!n) return util::fail(std::move(n.error()));
    if (*n == 0) break;
    hash.update(util::as_text(util::ByteView(buf).first(*n)));
    // The size is counted from the bytes read, not taken from the file's metadata, so size and
    // digest describe the same content.
    out.size += *n;
  }
  out.sha256 = hash.hex();
  return out;
}

}  // namespace

// ---- Records and names ----

void write_fields(util::json::Writer& out, const Status& s) {
  // An absent value is written as null rather than left out, so the set of keys stays the same.
  // The caller opens and closes the object these fields go into.
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& v) {
    out.key(key);
    if (v) {
      out.string(*v);
    } else {
      out.null();
    }
  };
  out.key("canUpdate").boolean(s.canUpdate);
  optional_text("whyNot", s.whyNot);
  out.key("current").string(s.current);
  out.key("checkedMs");
  if (s.checkedMs) {
    out.i64(*s.checkedMs);
  } else {
    out.null();
  }
  out.key("checking").boolean(s.checking);
  optional_text("available", s.available);
  out.key("notes").string(s.notes);
  out.key("ready").boolean(s.ready);
  optional_text("error", s.error);
}

util::Result<Manifest> read_manifest(std::string_view text) {
  auto fail = [](auto message) { return util::fail(util::Error(std::move(message))); };
  auto doc = util::json::parse(text);
  if (!doc) return fail(doc.error());
  auto obj = util::json::Object::of(*doc, "an update description");
  if (!obj) return fail(obj.error());
  Manifest m;
  // Tells only whether the field was read. On failure the caller asks for the same key again to
  // obtain the error text.
  auto text_field = [&](std::string_view key, std::string& out) -> bool {
    auto v = obj->str(key);
    if (!v) return false;
    out = std::move(*v);
    return true;
  };
  if (!text_field("version", m.version)) return fail(obj->str("version").error());
  if (!text_field("url", m.url)) return fail(obj->str("url").error());
  if (!text_field("sha256", m.sha256)) return fail(obj->str("sha256").error());
  auto size = obj->u64("size");
  if (!size) return fail(size.error());
  m.size = *size;
  // These three may be missing and are then empty. An empty signature passes here but is refused
  // by download.
  for (auto [key, out] : {std::pair{"notes", &m.notes}, std::pair{"published", &m.published},
                          std::pair{"signature", &m.signature}}) {
    auto v = obj->str_or(key, "");
    if (!v) return fail(v.error());
    *out = std::move(*v);
  }
  return m;
}

// True only for an overridden address that passes with the exception and fails without it. An
// override that is allowed anyway gives false, so the exception does not extend to the archive
// address it names.
bool Source::allows_loopback_http() const {
  return overridden && url_allowed(url, true) && !url_allowed(url, false);
}

Source update_url_from(const std::optional<std::string>& variable) {
  // An unset, empty or invalid UTF-8 variable falls back to the built-in address without any
  // message.
  if (variable && !variable->empty() && util::valid_utf8(*variable)) return {*variable, true};
  return {fmt::format("{}/updates/{}.json", kSite, platform_tag()), false};
}

Source update_url(const platform::UserEnv& env) {
  return update_url_from(env.var("FERNHOLD_UPDATE_URL"));
}

std::string_view platform_tag() {
  // Static, so the returned view still refers to a living string after the call.
  static const std::string tag = fmt::format("{}-{}", kOperatingSystem, architecture());
  return tag;
}

std::string archive_name(std::string_view version) {
  return fmt::format("{}{}{}", kArchivePrefix, version, archive_suffix());
}

std::optional<std::string> downloaded_version(const std::filesystem::path& archive) {
  std::string name = archive.filename().string();
  std::string suffix = archive_suffix();
  // The length test keeps prefix and suffix from overlapping, so the subtraction below cannot
  // wrap. For "Fernhold_1.2.0_os-arch.tar.gz", with a tag of "os-arch", 29 - 9 - 15 leaves the 5
  // characters "1.2.0".
  if (!util::valid_utf8(name) || name.size() < kArchivePrefix.size() + suffix.size() ||
      !name.starts_with(kArchivePrefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return name.substr(kArchivePrefix.size(), name.size() - kArchivePrefix.size() - suffix.size());
}

std::optional<std::filesystem::path> download_dir(const platform::UserEnv& env) {
  auto cache = platform::user_cache_dir(env);
  if (!cache) return std::nullopt;
  return *cache / "Fernhold" / "update";
}

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
  PublicKey key{};
  if (!util::from_hex_into(hex, std::span<uint8_t>(key.data(), key.size()))) return std::nullopt;
  return key;
}

// With no key here, both download and install stop with an error.
std::optional<PublicKey> builtin_public_key() {
  return public_key_from_hex(FERNHOLD_UPDATE_PUBLIC_KEY);
}

Options Options::for_this_program() {
  Options o;
  o.current = std::string(version());
  o.source = update_url();
  o.key = builtin_public_key();
  o.download_dir = update::download_dir();
  o.executable = platform::executable_path();
  return o;
}

// ---- The updater ----

Updater::Updater(Host& host, Options options)
    : host_(host),
      options_(std::move(options)),
      next_check_(options_.clock->steady() + kFirstCheckAfter) {}

// stopping_ is set under wake_mu_ so that run cannot miss it between testing the flag and starting
// to wait. stop_ is handed to both transfers and is triggered before the join, so that a download
// under way can end early.
Updater::~Updater() {
  {
    std::lock_guard lock(wake_mu_);
    stopping_ = true;
  }
  stop_->stop();
  wake_cv_.notify_all();
  if (!thread_.joinable()) return;
  // Quitting from the updater's own installation may end here on its thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A thread cannot join itself; std::thread reports that as a deadlock error.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Updater::start() {
  std::optional<std::string> reason = why_not(options_.executable, options_.key);
  {
    std::lock_guard lock(status_mu_);
    status_.current = options_.current;
    status_.canUpdate = !reason;
    status_.whyNot = reason;
  }
  // The status has been filled in by now, so the reason is visible even though no thread starts. A
  // second call finds the thread joinable and starts no other.
  if (reason || thread_.joinable()) return;
  try {
    thread_ = platform::start_thread("updates", [this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread the program only never updates itself.
  }
}

Status Updater::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

// Only leaves a request: the check itself runs on the updater's thread, and several requests made
// before it wakes merge into one.
void Updater::check_now() {
  {
    std::lock_guard lock(wake_mu_);
    check_requested_ = true;
  }
  wake_cv_.notify_all();
}

void Updater::run() {
  next_check_ = options_.clock->steady() + kFirstCheckAfter;
  for (;;) {
    bool requested = false;
    {
      std::unique_lock lock(wake_mu_);
      const auto noted = options_.clock->steady();
      while (!check_requested_ && !stopping_) {
        // The remaining time is worked out anew in each round, because a condition variable may
        // wake without cause. If kWakeEvery were 60 s, a wake after 20 s would lead to a wait of
        // 40 s more.
        auto waited = options_.clock->steady() - noted;
        if (waited >= kWakeEvery) break;
        wake_cv_.wait_for(lock, kWakeEvery - waited);
      }
      if (stopping_) return;
      // Taken and cleared under the lock. A request that arrives while step runs stays set, and
      // the next round then goes ahead without waiting.
      requested = std::exchange(check_requested_, false);
    }
    // Once an installation has started, the application is quitting.
    if (step(requested)) return;
  }
}

bool Updater::step(bool check_requested) {
  const auto now = options_.clock->steady();
  if (check_requested) next_check_ = now;
  if (now >= next_check_) {
    // Set before looking, so a failed check waits the full interval instead of being repeated at
    // every wake.
    next_check_ = now + kCheckEvery;
    look();
  }
  {
    std::lock_guard lock(ready_mu_);
    if (!ready_) return false;
  }
  // If any condition fails, the archive stays ready and the question is asked again at a later
  // wake. Only this automatic path asks them; a direct call of install does not.
  if (host_.shown() || !host_.auto_update() || !host_.all_settled()) return false;
  auto r = install();
  if (r) return true;
  std::lock_guard lock(status_mu_);
  status_.error = r.error().to_string();
  return false;
}

util::Result<void> Updater::install() {
  std::optional<Ready> ready;
  {
    std::lock_guard lock(ready_mu_);
    // Works on a copy, so ready_mu_ is not held while the installation is started and the host is
    // told to quit.
    ready = ready_;
  }
  if (!ready) return util::fail(util::Error("no update is ready"));
  if (!options_.key)
    return util::fail(util::Error("this Fernhold has no key to check updates with"));
  host_.log(fmt::format("installing {}", ready->archive.string()));
  // A pid of 0 in the options stands for the running process.
  const int pid = options_.pid ? options_.pid : platform::process_id();
  if (auto r = run_after_exit(*ready, host_.shown(), *options_.key, options_.executable, pid); !r) {
    return r;
  }
  // Only after run_after_exit has succeeded; on failure the application keeps running and the
  // caller gets the error.
  host_.quit();
  return {};
}

void Updater::look() {
  {
    std::lock_guard lock(status_mu_);
    status_.checking = true;
  }
  // Called without status_mu_, which look_once locks itself; status() can thus answer during a
  // long download.
  util::Result<void> outcome = look_once();
  std::lock_guard lock(status_mu_);
  status_.checking = false;
  if (outcome) {
    status_.error.reset();
    return;
  }
  // A check cut short because the application is ending says nothing.
  if (stop_->stopped()) return;
  std::string chain = outcome.error().to_string();
  host_.log(fmt::format("looking for updates: {}", chain));
  status_.error = std::move(chain);
}

util::Result<void> Updater::look_once() {
  const Source& source = options_.source;
  const bool loopback = source.allows_loopback_http();
  std::string body;
  auto got = http_get(
      source.url, loopback, kMaxDescriptionBytes,
      [&](std::string_view piece) -> util::Result<void> {
        body.append(piece);
        return {};
      },
      stop_.get());
  if (!got) {
    if (got.error().in_body) return util::fail(std::move(got.error().error));
    return util::fail(std::move(got.error().error).context(fmt::format("reading {}", source.url)));
  }
  auto manifest = read_manifest(body);
  if (!manifest) {
    return util::fail(std::move(manifest.error())
                          .context(fmt::format("{} isn't an update description", source.url)));
  }
  std::string_view published = manifest->version;
  // A published "v1.4.0" is read as 1.4.0.
  while (published.starts_with('v'))
    published.remove_prefix(1);
  auto version_published = parse_semver(published);
  if (!version_published) {
    return util::fail(util::Error(fmt::format("{} isn't a semantic version", published))
                          .context("the published version can't be read"));
  }
  // The archive is named after the parsed version written out again, not after the published text,
  // so the comparison with downloaded_version below uses the same spelling.
  const std::string version_text = version_published->to_string();
  {
    std::lock_guard lock(status_mu_);
    status_.checkedMs = options_.clock->now_ms();
    auto own = parse_semver(options_.current);
    // An equal or older version is no update. If the program's own version cannot be parsed, the
    // published one is treated as newer.
    if (own && !(*version_published > *own)) {
      status_.available.reset();
      return {};
    }
    status_.available = version_text;
    status_.notes = manifest->notes;
  }

  const std::string wanted_digest = normalized_digest(manifest->sha256);
  {
    std::unique_lock lock(ready_mu_);
    // An archive from an earlier check is kept only if version, size and digest all match the
    // description just read. The file is hashed again, as it or the description may have changed
    // since. ready_mu_ is held meanwhile, so install waits.
    if (ready_ && downloaded_version(ready_->archive) == version_text) {
      auto have = digest_file(ready_->archive);
      if (have && have->size == manifest->size && have->sha256 == wanted_digest) return {};
    }
  }
  {
    // The old archive is withdrawn before the download starts. Should that fail, nothing is ready,
    // rather than an archive that no longer matches.
    std::lock_guard lock(ready_mu_);
    ready_.reset();
  }
  {
    std::lock_guard lock(status_mu_);
    status_.ready = false;
  }
  return download(*manifest, version_text);
}

util::Result<void> Updater::download(const Manifest& manifest, const std::string& version) {
  // The archive's address comes from the description and is checked separately from the address
  // the description was read from.
  if (!url_allowed(manifest.url, options_.source.allows_loopback_http())) {
    return util::fail(util::Error("the update isn't offered over https"));
  }
  // Refuses by the announced size before any transfer; http_get gets the same limit for what
  // actually arrives.
  if (manifest.size > kMaxArchiveBytes) {
    return util::fail(
        util::Error(fmt::format("the update is unexpectedly large ({} bytes)", manifest.size)));
  }
  // Nothing unsigned is downloaded: it could never be installed.
  if (manifest.signature.empty()) return util::fail(util::Error("the update isn't signed"));
  if (!options_.key)
    return util::fail(util::Error("this Fernhold has no key to check updates with"));
  if (!options_.download_dir) {
    return util::fail(util::Error("there is no folder for downloads (no home folder)"));
  }
  const auto& dir = *options_.download_dir;
  // The parent comes first, so that each of the two levels is made by make_private_dir.
  if (auto r = platform::make_private_dir(dir.parent_path()); !r) return r;
  if (auto r = platform::make_private_dir(dir); !r) return r;

  const std::filesystem::path archive = dir / archive_name(version);
  const std::filesystem::path part = part_path(archive);
  auto fd = platform::open_for_writing(part, {.mode = 0600, .links = platform::Links::no_follow});
  if (!fd) return util::fail(std::move(fd.error()).context(part.string()));
  Sha256 hash;
  uint64_t written = 0;
  auto got = http_get(
      manifest.url, options_.source.allows_loopback_http(), kMaxArchiveBytes,
      [&](std::string_view piece) -> util::Result<void> {
        // Hashing and counting the pieces as they arrive saves reading the finished file again for
        // the digest.
        hash.update(piece);
        if (auto w = platform::write_all(*fd, util::as_bytes(piece)); !w) return w;
        written += piece.size();
        return {};
      },
      stop_.get());
  if (!got) {
    if (got.error().in_body) return util::fail(std::move(got.error().error));
    return util::fail(
        std::move(got.error().error).context(fmt::format("downloading {}", manifest.url)));
  }
  // Flushing and closing come before the checks, so a write error reported late still fails the
  // download.
  if (auto r = platform::flush(*fd); !r) return r;
  if (auto r = fd->close(); !r) return r;

  std::error_code ignored;
  if (written != manifest.size || hash.hex() != normalized_digest(manifest.sha256)) {
    std::filesystem::remove(part, ignored);
    return util::fail(
        util::Error("the downloaded update isn't what was published (size or SHA-256 differs)"));
  }
  // Runs on the ".part" file, so the archive's final name appears only once the signature has been
  // accepted.
  if (auto staged_folder = verify(part, version, manifest.signature, *options_.key);
      !staged_folder) {
    std::filesystem::remove(part, ignored);
    return util::fail(std::move(staged_folder.error()));
  }
  std::error_code ec;
  // Both names lie in the same folder, so this is a plain rename that replaces an archive of the
  // same name.
  std::filesystem::rename(part, archive, ec);
  if (ec) return util::fail(util::Error::from_code(ec));

  host_.log(fmt::format("update {} downloaded and verified", version));
  {
    std::lock_guard lock(ready_mu_);
    // Set before status_.ready, so the status does not announce an archive that install cannot
    // find yet.
    ready_ = Ready{archive, manifest.signature};
  }
  std::lock_guard lock(status_mu_);
  status_.ready = true;
  return {};
}

}  // namespace fernhold::app::update
