#pragma once

// The record arguments of the commands, read from the JSON the interface
// sends: `StorageInput` (where a vault lives, as the setup screen collects
// it) and the list of `Chosen` (the folders picked from a setup text).
//
// Reading and converting are pure: no file, no network, any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/storage.h"
#include "util/json.h"

namespace fernhold::app::commands {

struct StorageInput {
  // An S3-compatible bucket. All fields as typed; `storage` trims them.
  struct S3 {
    std::string bucket;
    std::string prefix;
    std::string endpoint;
    std::string region;
    std::string access_key_id;
    std::string secret_access_key;
    friend bool operator==(const S3&, const S3&) = default;
  };
  // A folder on a disk, used exactly as typed.
  struct Folder {
    std::string path;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  std::variant<S3, Folder> kind;

  // Reads the record {"kind": "s3" | "folder", fields...}; the reason it
  // cannot be read otherwise, e.g. "missing field `bucket`". Keys that are
  // not fields of the kind are ignored.
  static std::expected<StorageInput, std::string> read(const util::json::Value& v);

  // The vault location and credentials: "s3://{bucket}[/{prefix}]
  // [?endpoint=..][&region=..]" with every field trimmed (credentials only
  // when the key id is not blank), or the folder's path made absolute.
  // Fails with "enter the bucket name" or "cannot make an empty path
  // absolute". Gives the same result every time it is called.
  [[nodiscard]] account::Result<account::Storage> storage() const;

  friend bool operator==(const StorageInput&, const StorageInput&) = default;
};

// One folder picked from an opened setup text and where it goes here.
struct Chosen {
  uint64_t index = 0;  // position in the text's folder list
  std::string path;    // the target on this computer, as typed

  // Reads a JSON array of {"index": n, "path": "..."} records.
  static std::expected<std::vector<Chosen>, std::string> read_list(const util::json::Value& v);

  friend bool operator==(const Chosen&, const Chosen&) = default;
};

}  // namespace fernhold::app::commands
