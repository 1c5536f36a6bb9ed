#pragma once

// An opened vault: its storage back end with the keys that open its objects.
// Everything else in the store (views, writer, restore, cleanup) works on one.

#include <sodium.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/backend.h"
#include "store/crypto.h"
#include "store/error.h"
#include "store/model.h"
#include "store/pack.h"
#include "store/wrap.h"
#include "util/bytes.h"

namespace fernhold::store {

// A vault's master key. Move-only; every copy it leaves behind (a moved-from
// holder, a destroyed one) is overwritten with zeros.
class MasterKey {
 public:
  explicit MasterKey(const Key& key) : key_(key) {}
  // 32 bytes from the operating system's random source.
  static MasterKey random();

  MasterKey(MasterKey&& other) noexcept : key_(other.key_) { other.wipe(); }
  MasterKey& operator=(MasterKey&& other) noexcept {
    if (this != &other) {
      key_ = other.key_;
      other.wipe();
    }
    return *this;
  }
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey() { wipe(); }

  const Key& bytes() const { return key_; }

 private:
  void wipe() { sodium_memzero(key_.data(), key_.size()); }

  Key key_{};
};

// The plain description "config.json" whose presence makes a location a vault.
struct Config {
  uint32_t format = 1;
  std::string repo_id;
  uint64_t chunk_min = 0;
  uint64_t chunk_avg = 0;
  uint64_t chunk_max = 0;
  int64_t created_ms = 0;

  friend bool operator==(const Config&, const Config&) = default;

  // Pretty JSON, two-space indentation, no line break at the end.
  std::string to_json() const;
  // Every field is required; unknown keys are skipped. Checks no value.
  [[nodiscard]] static util::json::Result<Config> from_json(std::string_view text);
};

// Index segments with their object keys.
using IndexList = std::vector<std::pair<std::string, IndexSegment>>;

// The whole-vault view: every device's newest checkpoint and later journal
// segments, and every index segment.
struct Snapshot {
  // The newest checkpoints' entries (device by device, as stored), then the
  // versions of every later journal segment (normalised).
  std::vector<FileVersion> files;
  std::vector<Replaced> replaced;
  // Every object under "index/", in listing order.
  IndexList index;
  // Device id -> highest number among its journal keys, checkpoints included.
  std::map<std::string, uint64_t> heads;
};

namespace repo {
// How many versions of a checkpoint a journal read hands over at once.
inline constexpr size_t kJournalPart = 1000;
}  // namespace repo

// A piece of one device's journal as `Repo::read_changes` hands it over: a
// whole journal segment, or a run of a checkpoint's versions, which come in
// several pieces. The segment's heads ride on its last piece.
struct JournalPart {
  JournalSegment segment;
  // The segment ends with this piece: its number is a position to go on from.
  bool last = true;
};
// Takes one piece; false stops the read.
using TakePart = std::function<bool(JournalPart& part)>;

class Catalog;
class Repo;
using RepoPtr = std::shared_ptr<const Repo>;

// How creation and a passphrase change wrap the master key.
using Wrap = WrappedKey (*)(const Key& master, util::ByteView passphrase, util::ByteView aad);

// Never changes once made, so one instance is shared between threads through
// a RepoPtr. The master key is wiped when the last holder lets go.
//
// The creating and opening operations consume the back end and the master
// key: on failure both are released and the key is wiped.
class Repo {
 public:
  // A new vault under a fresh random master key.
  [[nodiscard]] static Result<RepoPtr> init(std::unique_ptr<Backend> backend,
                                            std::string_view passphrase,
                                            Wrap wrap = &WrappedKey::wrap);
  // A new vault under the given master key. `AlreadyExists`, with nothing
  // written, when the location already holds a vault.
  [[nodiscard]] static Result<RepoPtr> init_with_key(std::unique_ptr<Backend> backend,
                                                     MasterKey master, std::string_view passphrase,
                                                     Wrap wrap = &WrappedKey::wrap);
  [[nodiscard]] static Result<RepoPtr> open(std::unique_ptr<Backend> backend,
                                            std::string_view passphrase);
  [[nodiscard]] static Result<RepoPtr> open_with_key(std::unique_ptr<Backend> backend,
                                                     MasterKey master);

  // Rewraps the master key under a new passphrase; holding the opened vault
  // is the authority, the old passphrase is not asked for.
  [[nodiscard]] Result<void> change_passphrase(std::string_view passphrase,
                                               Wrap wrap = &WrappedKey::wrap) const;

  const std::string& repo_id() const { return repo_id_; }
  Backend& backend() const { return *backend_; }
  const Keys& keys() const { return keys_; }
  const Key& master() const { return master_.bytes(); }

  // Sealed metadata records: compact JSON, compressed and sealed under the
  // metadata key with the object key as associated data.
  template <class T>
  [[nodiscard]] Result<T> get_sealed(std::string_view key) const {
    auto plain = get_meta(key);
    if (!plain) return fail(plain.error());
    auto record = T::from_json(util::as_text(*plain));
    if (!record) return fail(parse_failure(key, record.error()));
    return std::move(*record);
  }
  template <class T>
  [[nodiscard]] Result<void> put_sealed(std::string_view key, const T& record) const {
    return put_meta(key, record.to_json());
  }

  // Writes this device's record: name, platform and last-seen time replaced,
  // the first registration time kept.
  [[nodiscard]] Result<void> register_device(std::string_view device, std::string_view name) const;
  // Every registered device in key order; the first unreadable record fails it.
  [[nodiscard]] Result<std::vector<std::pair<std::string, DeviceInfo>>> devices() const;
  [[nodiscard]] Result<std::vector<std::string>> device_ids() const;
  // `keep_days` 30 until the settings were first changed.
  [[nodiscard]] Result<VaultSettings> settings() const;
  [[nodiscard]] Result<void> set_settings(const VaultSettings& settings) const;
  // Names of the packs that cleanup has condemned, ascending. Listed keys
  // that do not carry a pack name are skipped.
  [[nodiscard]] Result<std::vector<std::string>> condemned() const;

  // Many sealed records at once, in key order, on up to 16 threads. The
  // first failing piece of the key list, in list order, decides the error.
  template <class T>
  [[nodiscard]] Result<std::vector<T>> get_all(const std::vector<std::string>& keys) const {
    std::vector<T> out(keys.size());
    auto done = read_parallel(keys.size(), [&](size_t i) -> Result<void> {
      auto record = get_sealed<T>(keys[i]);
      if (!record) return fail(record.error());
      out[i] = std::move(*record);
      return {};
    });
    if (!done) return fail(done.error());
    return out;
  }

  // Every device's records. Started again, up to kViewAttempts times in all,
  // when a listed object vanishes before it is read.
  [[nodiscard]] Result<Snapshot> snapshot() const;
  // One device's journal after position `after`: a newer checkpoint as one
  // segment holding its entries recorded after `after`, then the later
  // segments, all normalised. Restarted like `snapshot`.
  [[nodiscard]] Result<std::vector<JournalSegment>> changes_after(std::string_view device,
                                                                  uint64_t after) const;
  // The same, handed to `take` piece by piece as it is read, so that at most
  // one segment, or `part` versions of a checkpoint, are held at a time. A
  // checkpoint is read through once before any of it is handed over, so a
  // damaged one hands over nothing. A restart after a vanished object goes
  // on after the last piece that ended a segment. Stops without error when
  // `take` says so.
  [[nodiscard]] Result<void> read_changes(std::string_view device, uint64_t after,
                                          const TakePart& take,
                                          size_t part = repo::kJournalPart) const;
  // The most versions that `read_changes` has held at once, over all calls.
  size_t journal_high_water() const { return journal_high_water_.load(); }
  // One device's index segments numbered after `after`, with their numbers.
  // Not restarted: a segment deleted meanwhile is `NotFound`.
  [[nodiscard]] Result<std::vector<std::pair<uint64_t, IndexSegment>>> index_after(
      std::string_view device, uint64_t after) const;

  // The restore catalogue of the whole vault (store/catalog.h).
  [[nodiscard]] Result<Catalog> catalog() const;
  // A catalogue of chunk and pack locations only, from every index segment.
  [[nodiscard]] Result<Catalog> chunk_catalog() const;

  ~Repo() = default;
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

 private:
  Repo(std::string repo_id, std::unique_ptr<Backend> backend, MasterKey master);

  [[nodiscard]] Result<util::Bytes> get_meta(std::string_view key) const;
  [[nodiscard]] Result<void> put_meta(std::string_view key, std::string_view json) const;
  static Error parse_failure(std::string_view key, const util::Error& e);
  // Runs `read(i)` for every i below n, cut into at most 16 consecutive
  // pieces of piece_size(n), one named thread each.
  [[nodiscard]] Result<void> read_parallel(size_t n,
                                           const std::function<Result<void>(size_t)>& read) const;
  [[nodiscard]] Result<Snapshot> snapshot_once() const;
  // Every object under "index/", in listing order.
  [[nodiscard]] Result<IndexList> read_index() const;
  // One attempt of `read_changes`; `after` moves past every segment taken.
  [[nodiscard]] Result<void> changes_once(std::string_view device, uint64_t& after,
                                          const TakePart& take, size_t part, bool& stopped) const;
  [[nodiscard]] Result<void> take_checkpoint(const std::string& key, std::string_view device,
                                             uint64_t& after, const TakePart& take, size_t part,
                                             bool& stopped) const;
  bool hand_over(JournalPart& part, const TakePart& take) const;

  std::string repo_id_;
  std::unique_ptr<Backend> backend_;
  Keys keys_;
  MasterKey master_;
  mutable std::atomic<size_t> journal_high_water_{0};
};

namespace repo {

// Reads and checks "config.json".
[[nodiscard]] Result<Config> read_config(Backend& backend);

// Of one device's journal keys: the newest checkpoint, if any, and the
// segments numbered after it, in list order.
std::pair<std::optional<std::string>, std::vector<std::string>> latest_checkpoint(
    const std::vector<std::string>& keys);

// How many keys each reading thread of `Repo::get_all` takes for n keys.
size_t piece_size(size_t n);

inline constexpr size_t kMaxReaders = 16;
// Tries of a whole view or journal read when objects vanish under it.
inline constexpr int kViewAttempts = 6;

}  // namespace repo
}  // namespace fernhold::store
