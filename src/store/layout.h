#pragma once

// Where each object lives in a vault. Every computer that connects a vault
// finds the others' work by these names, so they never change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"

namespace fernhold::store::layout {

inline constexpr std::string_view kConfig = "config.json";
inline constexpr std::string_view kMasterKey = "keys/master.json";
inline constexpr std::string_view kKeyCheck = "keys/check";
inline constexpr std::string_view kSettings = "settings";

inline constexpr std::string_view kDevices = "devices/";
inline constexpr std::string_view kJournal = "journal/";
inline constexpr std::string_view kIndex = "index/";
inline constexpr std::string_view kCondemned = "gc/condemned/";
inline constexpr std::string_view kCheckpointSuffix = ".checkpoint";

// Associated data of the key check: "keys/check#" and the vault id.
std::string key_check_aad(std::string_view repo_id);

// "devices/{id}.json"
std::string device_key(std::string_view device);
// "journal/{device}/" and "index/{device}/"
std::string journal_prefix(std::string_view device);
std::string index_prefix(std::string_view device);
// Numbers are zero-padded to 20 digits, so key order is number order and a
// checkpoint sorts right after the segment of its number.
std::string journal_key(std::string_view device, uint64_t seq);
std::string checkpoint_key(std::string_view device, uint64_t seq);
std::string index_key(std::string_view device, uint64_t seq);
// "packs/{first two characters}/{name}"; a name that short has no key and is
// damage (`Corrupt`).
[[nodiscard]] Result<std::string> pack_key(std::string_view name);
// "gc/condemned/{name}"
std::string condemned_key(std::string_view name);

// A name of the form the writer gives packs: 32 lowercase hex digits.
// Condemned markers are listed without being authenticated, so only such
// names are ever acted on.
bool is_pack_name(std::string_view name);
// A vault id of the form vaults are made with: 32 lowercase hex digits.
bool is_repo_id(std::string_view id);

// A fresh pack name from the operating system's random source.
std::string new_pack_name();

bool is_checkpoint(std::string_view key);

// The device id of a "devices/{id}.json" key (possibly empty); nothing for
// any other key.
std::optional<std::string> device_of_record(std::string_view key);

// The pack name of a "gc/condemned/{name}" key whose name is a pack name;
// nothing for any other key.
std::optional<std::string> condemned_pack(std::string_view key);

// The number at the end of a journal segment, checkpoint or index segment
// key: the last "/"-separated part without one ".checkpoint" suffix, read as
// an unsigned decimal with an optional "+".
std::optional<uint64_t> seq_of(std::string_view key);

// The second "/"-separated part of a key (the device id in journal and index
// keys); nothing when the key has no "/".
std::optional<std::string> device_of(std::string_view key);

// The number a device's next upload job takes, given its journal and index
// keys: one more than the largest number found, 1 when none parses.
uint64_t next_seq(const std::vector<std::string>& keys);

}  // namespace fernhold::store::layout
