#pragma once

// Building blocks of the updater's tests: gzip-compressed tar archives made
// member by member (bad ones too), a publisher's key pair, signatures, and
// a short-lived process to play the running program.

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/native/update.h"
#include "testing/temp_dir.h"
#include "util/hex.h"

extern char** environ;

namespace fernhold::testing {

struct TarMember {
  enum class Kind { File, Folder, Link, HardLink, Fifo };
  std::string name;
  Kind kind = Kind::File;
  std::string content;  // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline std::string tar_gz(const std::vector<TarMember>& members) {
  std::vector<char> out(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open_memory");
  }
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    switch (m.kind) {
      case TarMember::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case TarMember::Kind::Folder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case TarMember::Kind::Link:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case TarMember::Kind::HardLink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case TarMember::Kind::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (m.kind == TarMember::Kind::File && !m.content.empty()) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(out.data(), used);
}

// A fake program for an install folder: a script that appends its version
// and arguments to `log`, as "{tag} {args}".
inline std::string fake_program(const std::filesystem::path& log, const std::string& tag) {
  return "#!/bin/sh\necho \"" + tag + " $*\" >> '" + log.string() + "'\n";
}

// The members of an update archive whose program logs as `tag`.
inline std::vector<TarMember> update_members(const std::filesystem::path& log,
                                             const std::string& tag) {
  return {
      {"Fernhold", TarMember::Kind::Folder, "", 0755},
      {"Fernhold/bin", TarMember::Kind::Folder, "", 0755},
      {"Fernhold/bin/fernhold", TarMember::Kind::File, fake_program(log, tag), 0755},
      {"Fernhold/VERSION", TarMember::Kind::File, tag, 0644},
  };
}

struct KeyPair {
  app::update::PublicKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk.data(), sk.data());
  }

  // The Ed25519ph signature of `data`, in hexadecimal.
  std::string sign(std::string_view data) const {
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::array<uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_final_create(&st, sig.data(), nullptr, sk.data());
    return util::to_hex(sig);
  }
};

// Starts `sh -c script` as a child of the test.
inline pid_t start_sh(const std::string& script) {
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("posix_spawn");
  }
  return pid;
}

// Waits for a child to end and reaps it; its exit status.
inline int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a real event (checked every 20 ms), at most 20 s; whether it came.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fernhold::testing
