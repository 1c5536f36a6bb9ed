#pragma once

// The setup text that brings another computer in: for every synced folder
// with a vault, where the vault is, its S3 key pair and its master key,
// sealed under a short random code that is shown once and typed on the
// other computer; the code never travels with the text. Called by the
// commands on their blocking workers: making and opening a text each cost
// one Argon2id derivation, joining blocks on the vault's storage.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/error.h"
#include "account/host.h"
#include "util/bytes.h"

namespace fernhold::account::setup {

inline constexpr std::string_view kMarker = "FERNHOLD-SETUP-1:";

// One folder a setup text offers.
struct FolderSetup {
  std::string name;      // the folder's last path component
  std::string path;      // the folder's path on the sending computer
  std::string location;  // the vault location, as the folder saved it
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;  // present exactly when the id is
  std::string master_key;                        // 64 lowercase hex digits

  FolderSetup() = default;
  FolderSetup(const FolderSetup&) = default;
  FolderSetup& operator=(const FolderSetup&) = default;
  FolderSetup(FolderSetup&&) = default;
  FolderSetup& operator=(FolderSetup&&) = default;
  // Wipes the key texts.
  ~FolderSetup();

  // Creates `target` with its missing parents and connects it to this
  // folder's vault with the carried key. Returns the vault's repo id.
  [[nodiscard]] Result<std::string> join(
      const std::filesystem::path& target,
      const std::optional<std::string>& device_name = std::nullopt,
      const Host& host = Host::system()) const;
};

// What a setup text carries.
struct Bundle {
  std::string from;  // the sending computer's default device name
  std::vector<FolderSetup> folders;

  // Compact JSON, fields in declaration order, absent optionals as null.
  std::string to_json() const;
  [[nodiscard]] static Result<Bundle> from_json(std::string_view text);
};

struct SetupText {
  std::string text;  // "FERNHOLD-SETUP-1:" and lowercase hex, one line
  std::string code;  // XXXX-XXXX-XXXX, to be shown once
};

// A new text and code for the connected folders among `folders`, in their
// order; fails as a whole ("no folder here syncs with a vault yet" when none
// is connected). Opens (creating when missing) each folder's state
// database and reads its secrets; writes nothing else.
[[nodiscard]] Result<SetupText> create(const std::vector<std::filesystem::path>& folders,
                                       const Host& host = Host::system());

// The secret a typed code stands for: white space and "-" dropped, small
// letters as capitals, I and L as 1, O as 0; nothing is refused here.
std::string normalize(std::string_view code);

// The bundle of a setup text, which may be pasted with line breaks and
// spaces anywhere, or be a whole saved setup file. No side effects.
[[nodiscard]] Result<Bundle> open(std::string_view text, std::string_view code);
// The sealed bytes such a text carries, before the code opens them.
[[nodiscard]] Result<util::Bytes> sealed_of(std::string_view text);

}  // namespace fernhold::account::setup
