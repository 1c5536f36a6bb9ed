#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "devfilter/entry.h"

namespace fernhold::devfilter {

// Why an entry of a synced folder does not sync.
class Reason {
 public:
  enum class Kind {
    GitDir,
    Signature,
    Everywhere,
    ProjectOutput,
    Junk,
    Gitignore,
    OwnIgnore,
    Symlink
  };

  static Reason git_dir() { return Reason(Kind::GitDir, {}); }
  // `label`: the signature file's name, as the signature table spells it.
  static Reason signature(std::string_view label) {
    return Reason(Kind::Signature, std::string(label));
  }
  // `pattern`: the always-generated pattern that matched ("*.egg-info").
  static Reason everywhere(std::string_view pattern) {
    return Reason(Kind::Everywhere, std::string(pattern));
  }
  // `preset`: the name of the project preset whose output the directory is.
  static Reason project_output(std::string_view preset) {
    return Reason(Kind::ProjectOutput, std::string(preset));
  }
  static Reason junk() { return Reason(Kind::Junk, {}); }
  // `rule`: the matching line of the rules file.
  static Reason gitignore(std::string rule) { return Reason(Kind::Gitignore, std::move(rule)); }
  static Reason own_ignore(std::string rule) { return Reason(Kind::OwnIgnore, std::move(rule)); }
  static Reason symlink() { return Reason(Kind::Symlink, {}); }

  Kind kind() const { return kind_; }
  // The label, pattern, preset name or rule line; empty for the others.
  const std::string& payload() const { return payload_; }

  // The sentence the user sees.
  std::string to_string() const;

  friend bool operator==(const Reason&, const Reason&) = default;

 private:
  Reason(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

// The tables are defined with std::to_array, so a row missing or added
// against the size declared here does not compile: a short table would
// otherwise end in empty names, and an empty suffix matches every file.
extern const std::array<std::string_view, 23> CLUTTER_NAMES;
extern const std::array<std::string_view, 18> CLUTTER_SUFFIXES;
extern const std::array<std::string_view, 17> CLUTTER_PREFIXES;
extern const std::array<std::string_view, 16> SUSPECT_EXTENSIONS;

// Whether a file name is operating-system or editor clutter.
bool junk_file(std::string_view name);

// The signature that marks the directory `dir` with these entries as
// generated, if any. Reads at most one small file ("CACHEDIR.TAG").
std::optional<Reason> signature(const std::filesystem::path& dir, std::span<const Entry> entries);

// "large" or "binary" when a file deserves a warning in reports of what syncs.
std::optional<std::string_view> suspect(std::string_view name, uint64_t size);

}  // namespace fernhold::devfilter
