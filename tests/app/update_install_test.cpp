/*
 * Exercises the updater from the rules on where it may install to the swap of the program folder.
 * Real signed archives are built in a temporary folder, passed to verify and inspected on disk
 * once unpacked. The relaunch tests then run short shell scripts as the old and new program, which
 * append to a shared log, so the order of log lines shows when the swap took place. The last tests
 * drive run_after_exit through its refusals, which come before anything is replaced.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "app/native/update.h"
#include "app/update_fixture.h"
#include "testing/permissions.h"
#include "testing/temp_dir.h"

namespace fernhold::app::update {
namespace {

namespace fs = std::filesystem;
using fernhold::testing::TarMember;

TEST(InstallRules, InstallFolderOfAnExecutable) {
  struct Case {
    const char* exe;
    const char* folder;  // nullptr: not installed
    bool system;
  };
  // The install folder is what remains once "bin/fernhold" is taken off the normalised path, so
  // "bin/../bin" still gives /home/u/apps/Fernhold. System folders are matched by whole path
  // components: /usr/lib/fernhold counts as one, /usrx does not. For /bin/fernhold the remainder
  // is the root itself.
  const Case cases[] = {
      {"/home/u/apps/Fernhold/bin/fernhold", "/home/u/apps/Fernhold", false},
      {"/home/u/apps/My Fernhold/bin/fernhold", "/home/u/apps/My Fernhold", false},
      {"/opt/fernhold/bin/fernhold", "/opt/fernhold", false},
      {"/home/u/apps/Fernhold/bin/../bin/fernhold", "/home/u/apps/Fernhold", false},
      {"/usr/bin/fernhold", "/usr", true},
      {"/usr/local/bin/fernhold", "/usr/local", true},
      {"/usr/lib/fernhold/bin/fernhold", "/usr/lib/fernhold", true},
      {"/bin/fernhold", "/", true},
      {"/usrx/bin/fernhold", "/usrx", false},
      // A development build, a renamed program, a relative path.
      {"/home/u/src/fernhold/build/app/fernhold", nullptr, false},
      {"/home/u/apps/Fernhold/bin/fernhold-1.0", nullptr, false},
      {"/home/u/apps/Fernhold/libexec/fernhold", nullptr, false},
      {"apps/Fernhold/bin/fernhold", nullptr, false},
      // Replaced on disk while running.
      {"/home/u/apps/Fernhold/bin/fernhold (deleted)", nullptr, false},
      // Run from an AppImage's temporary mount.
      {"/tmp/.mount_FernhoAbC123/usr/bin/fernhold", nullptr, false},
  };
  for (const auto& c : cases) {
    auto folder = installed_folder(c.exe);
    if (!c.folder) {
      EXPECT_EQ(folder, std::nullopt) << c.exe;
      continue;
    }
    ASSERT_TRUE(folder) << c.exe;
    EXPECT_EQ(*folder, fs::path(c.folder)) << c.exe;
    EXPECT_EQ(system_install(*folder), c.system) << c.exe;
  }
}

// Each call clears the obstacle the one before it reported, which pins the order of the checks:
// the executable's path, the install layout, a system folder, the key, and last whether the folder
// can be replaced. No value means that updating is possible.
TEST(InstallRules, WhyNotNamesTheFirstReason) {
  fernhold::testing::TempDir dir;
  const fs::path exe = dir / "apps" / "Fernhold" / "bin" / "fernhold";
  fernhold::testing::write_file(exe, "");
  const PublicKey key{};
  const std::string not_installed =
      "this isn't an installed Fernhold (a development build, or still on its disk image)";

  EXPECT_EQ(why_not(util::fail(util::Error("no such file")), key), "no such file");
  EXPECT_EQ(why_not(dir / "fernhold", key), not_installed);
  EXPECT_EQ(why_not(fs::path("/usr/bin/fernhold"), key),
            "this Fernhold is installed for the whole system in /usr (the system's package "
            "manager updates it)");
  EXPECT_EQ(why_not(exe, std::nullopt), "this Fernhold has no key to check updates with");
  EXPECT_EQ(why_not(exe, key), std::nullopt);
  // The probe leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "apps"), fs::directory_iterator()), 1);

  bool ran = fernhold::testing::with_modes_binding([&] {
    // Replacing the install folder means renaming entries in its parent, which takes write
    // permission there. The mode is therefore changed on "apps" and not on "Fernhold", and the
    // message names "apps" too.
    fs::permissions(dir / "apps", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(why_not(exe, key), "Fernhold can't replace itself in " + (dir / "apps").string() +
                                     " (an administrator can update it)");
    // Write permission comes back before the test ends, because entries of "apps" can't be deleted
    // without it.
    fs::permissions(dir / "apps", fs::perms::owner_all);
  });
  EXPECT_TRUE(ran);
}

// ---- Unpacking ----

class VerifyTest : public ::testing::Test {
 protected:
  // Writes `members` as the archive of version 2.0.0, signed.
  fs::path archive_of(const std::vector<TarMember>& members) {
    // The name has to come from archive_name, since the version in it is part of what the updater
    // goes by. The signature covers the compressed bytes exactly as written, and stays in
    // signature_ for later calls to verify.
    const fs::path archive = dir_ / "cache" / archive_name("2.0.0");
    const std::string bytes = fernhold::testing::tar_gz(members);
    fernhold::testing::write_file(archive, bytes);
    signature_ = keys_.sign(bytes);
    return archive;
  }
  util::Result<fs::path> verify_members(const std::vector<TarMember>& members) {
    // A statement of its own: archive_of sets signature_, and within a single call the order in
    // which arguments are evaluated is unspecified, so an old signature could be passed.
    fs::path archive = archive_of(members);
    return verify(archive, "2.0.0", signature_, keys_.pk);
  }

  // Has to stay ahead of log_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  fernhold::testing::TempDir dir_;
  fernhold::testing::KeyPair keys_;
  std::string signature_;
  fs::path log_ = dir_ / "log";
};

TEST_F(VerifyTest, UnpacksASignedProgram) {
  auto members = fernhold::testing::update_members(log_, "new");
  // Two things at once: a leading "./" is accepted in a member's name, and mode 04755 carries the
  // set-user-id bit that must be gone after unpacking.
  members.push_back({"./Fernhold/lib/libx.so.1", TarMember::Kind::File, "lib", 04755});
  members.push_back({"Fernhold/lib/libx.so", TarMember::Kind::Link, "libx.so.1", 0777});
  // A symbolic link's target counts from the link's own folder, so reading share/x goes to
  // lib/libx.so, then to libx.so.1, and yields "lib". The hard link below names its target from
  // the top of the archive instead.
  members.push_back({"Fernhold/share/x", TarMember::Kind::Link, "../lib/libx.so", 0777});
  members.push_back({"Fernhold/lib/same", TarMember::Kind::HardLink, "Fernhold/lib/libx.so.1"});
  auto bundle = verify_members(members);
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  EXPECT_EQ(*bundle, dir_ / "cache" / "Fernhold 2.0.0" / "Fernhold");
  EXPECT_EQ(*bundle, staged(dir_ / "cache" / archive_name("2.0.0"), "2.0.0"));
  EXPECT_EQ(fernhold::testing::read_file(*bundle / "share" / "x"), "lib");
  EXPECT_EQ(fernhold::testing::read_file(*bundle / "lib" / "same"), "lib");
  // No set-id bit survives.
  EXPECT_EQ(fs::status(*bundle / "lib" / "libx.so.1").permissions() & fs::perms::set_uid,
            fs::perms::none);

  // Verifying again replaces what an earlier attempt left.
  fernhold::testing::write_file(*bundle / "stale", "x");
  ASSERT_TRUE(verify(dir_ / "cache" / archive_name("2.0.0"), "2.0.0", signature_, keys_.pk));
  EXPECT_FALSE(fs::exists(*bundle / "stale"));
}

TEST_F(VerifyTest, RefusesMembersThatReachOutside) {
  struct Case {
    TarMember extra;
    std::string error;
  };
  using K = TarMember::Kind;
  const std::string prefix = "the update can't be unpacked: ";
  // The link "Fernhold/up" shows the limit: from Fernhold, ".." is the top of the unpacked tree
  // and "../.." is already above it. The hard link's "../x" counts from the top, so one ".." is
  // enough to leave.
  const Case cases[] = {
      {{"/etc/x", K::File, "x"}, prefix + "member /etc/x leaves the folder"},
      {{"../x", K::File, "x"}, prefix + "member ../x leaves the folder"},
      {{"Fernhold/../../x", K::File, "x"}, prefix + "member Fernhold/../../x leaves the folder"},
      {{"Fernhold/up", K::Link, "../.."}, prefix + "link Fernhold/up leads out of the folder"},
      {{"Fernhold/abs", K::Link, "/etc"}, prefix + "link Fernhold/abs leads out of the folder"},
      {{"Fernhold/hard", K::HardLink, "../x"}, prefix + "member Fernhold/hard leaves the folder"},
      {{"Fernhold/pipe", K::Fifo, ""}, prefix + "member Fernhold/pipe is no file, folder or link"},
  };
  for (const auto& c : cases) {
    auto members = fernhold::testing::update_members(log_, "new");
    members.push_back(c.extra);
    auto r = verify_members(members);
    ASSERT_FALSE(r) << c.extra.name;
    EXPECT_EQ(r.error().to_string(), c.error);
    // The good members come first in the archive, yet a refusal leaves no partly unpacked folder
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "Fernhold 2.0.0")) << c.extra.name;
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
}

TEST_F(VerifyTest, NothingIsWrittenThroughALink) {
  using K = TarMember::Kind;
  const std::string prefix = "the update can't be unpacked: ";
  struct Case {
    std::vector<TarMember> extra;
    std::string error;
  };
  // In the third case "up" sits in Fernhold/a/b, so "../../.." ends at the top, which is allowed.
  // Read as text, z's target "a/b/up/.." is just Fernhold/a/b, but the file system follows "up" to
  // the top first and then steps above it. Checking each target as text would miss that, hence the
  // refusal of links that pass through other links.
  const Case cases[] = {
      // A link inside the folder, then a file written through it.
      {{{"Fernhold/in", K::Link, "bin"}, {"Fernhold/in/y", K::File, "y"}},
       prefix + "member Fernhold/in/y lies behind a link"},
      // Order does not matter: the link may come after.
      {{{"Fernhold/in/y", K::File, "y"}, {"Fernhold/in", K::Link, "bin"}},
       prefix + "member Fernhold/in/y lies behind a link"},
      // Each link resolves inside by itself, but one leads through the other
      // to a place above the top.
      {{{"Fernhold/a/b/up", K::Link, "../../.."}, {"Fernhold/z", K::Link, "a/b/up/.."}},
       prefix + "link Fernhold/z leads through another link"},
      {{{"Fernhold/l", K::Link, "bin"}, {"Fernhold/h", K::HardLink, "Fernhold/l"}},
       prefix + "member Fernhold/h links to a link"},
  };
  for (const auto& c : cases) {
    auto members = fernhold::testing::update_members(log_, "new");
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    auto r = verify_members(members);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(VerifyTest, TheArchiveMustHoldTheProgram) {
  const std::string error = "the update holds no Fernhold/bin/fernhold";
  using K = TarMember::Kind;
  // A valid signature is not enough. The three archives have the wrong top folder, a program
  // without execute permission, and a program that is a link, refused even though its target is an
  // executable file inside the archive.
  for (const auto& members : std::vector<std::vector<TarMember>>{
           {{"Fernhold.app/bin/fernhold", K::File, "x", 0755}},
           {{"Fernhold/bin/fernhold", K::File, "not runnable", 0644}},
           {{"Fernhold/bin/real", K::File, "x", 0755},
            {"Fernhold/bin/fernhold", K::Link, "real", 0777}},
       }) {
    auto r = verify_members(members);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), error);
  }
}

TEST_F(VerifyTest, CorruptArchiveIsNotUnpacked) {
  fs::path archive = dir_ / "cache" / archive_name("2.0.0");
  fernhold::testing::write_file(archive, "this is no gzip stream");
  // The signature matches these bytes, so the failure has to come from reading the archive and not
  // from the signature check.
  auto r = verify(archive, "2.0.0", keys_.sign("this is no gzip stream"), keys_.pk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("the update can't be unpacked: "))
      << r.error().to_string();
}

// ---- The relaunch ----

class RelaunchTest : public ::testing::Test {
 protected:
  // A fake install folder and a staged new copy under `root`.
  struct Folders {
    explicit Folders(const fs::path& root)
        : app(root / "apps" / "Fernhold"),
          fresh(root / "cache" / "Fernhold 2.0.0" / "Fernhold"),
          log(root / "programs.log") {
      // The two copies differ in the tag their program logs and in VERSION, so a test can tell
      // which copy is in place and which one was started.
      for (auto [folder, tag] : {std::pair{app, "old"}, std::pair{fresh, "new"}}) {
        fernhold::testing::write_file(folder / "bin" / "fernhold",
                                      fernhold::testing::fake_program(log, tag));
        // The relaunch executes this script, so it needs the execute bit.
        fs::permissions(folder / "bin" / "fernhold", fs::perms::owner_all);
        fernhold::testing::write_file(folder / "VERSION", tag);
      }
    }
    fs::path app, fresh, log;
  };

  // A short-lived process playing the running program: it lives a moment,
  // then notes which version it saw installed at its end.
  static pid_t start_old_program(const Folders& f) {
    // The pause gives the test time to call start_relaunch while this process is still alive.
    // VERSION is read after the pause, so "old saw old" proves that the swap waited for the
    // program to end.
    return fernhold::testing::start_sh("sleep 1; echo \"old saw $(cat '" +
                                       (f.app / "VERSION").string() + "')\" >> '" + f.log.string() +
                                       "'");
  }

  // Returns the whole log, or an empty string if there is none. The tag is searched for anywhere
  // in the text, so it must not occur in a line written earlier. A timeout is recorded as a
  // failure but doesn't stop the caller.
  static std::string wait_for_log_line(const Folders& f, std::string_view tag) {
    EXPECT_TRUE(fernhold::testing::eventually([&] {
      return fs::exists(f.log) &&
             fernhold::testing::read_file(f.log).find(tag) != std::string::npos;
    }));
    return fs::exists(f.log) ? fernhold::testing::read_file(f.log) : "";
  }

  fernhold::testing::TempDir dir_;
};

TEST_F(RelaunchTest, SwapsAfterTheProgramEndsAndStartsTheNewOne) {
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    // Each pass gets its own folders, as the first one uses up the staged copy and fills the log.
    Folders f(dir_ / (shown ? "shown" : "hidden"));
    pid_t old = start_old_program(f);
    ASSERT_TRUE(start_relaunch(old, f.fresh, f.app, shown));
    // The test is the parent, so it must reap the old program: an ended child keeps its process id
    // until it is waited for.
    EXPECT_EQ(fernhold::testing::wait_child(old), 0);
    std::string log = wait_for_log_line(f, "new");
    // The script logs its tag, a space and its arguments, so a start without arguments leaves the
    // trailing space in "new ".
    EXPECT_EQ(log, shown ? "old saw old\nnew \n" : "old saw old\nnew --hidden\n");
    EXPECT_EQ(fernhold::testing::read_file(f.app / "VERSION"), "new");
    EXPECT_FALSE(fs::exists(f.fresh));
    EXPECT_FALSE(fs::exists(f.app.string() + ".replaced"));
  }
}

TEST_F(RelaunchTest, FailedMoveRestoresTheOldCopy) {
  Folders f(dir_.path());
  fs::remove_all(f.fresh);  // the new copy cannot be moved in
  // A non-empty folder already holds the name the old copy is set aside under. A rename onto it
  // would fail, so the leftover has to be cleared first.
  fernhold::testing::write_file(f.app.string() + ".replaced/junk", "left from before");
  pid_t old = start_old_program(f);
  ASSERT_TRUE(start_relaunch(old, f.fresh, f.app, false));
  EXPECT_EQ(fernhold::testing::wait_child(old), 0);
  // Waiting for "old" alone would end too early, since "old saw old" contains it.
  std::string log = wait_for_log_line(f, "old --hidden");
  EXPECT_EQ(log, "old saw old\nold --hidden\n");
  EXPECT_EQ(fernhold::testing::read_file(f.app / "VERSION"), "old");
  EXPECT_FALSE(fs::exists(f.app.string() + ".replaced"));
}

TEST_F(RelaunchTest, OnlyAFolderHoldingNothingButAnInstallIsReplaced) {
  fernhold::testing::KeyPair keys;
  const fs::path archive = dir_ / "cache" / archive_name("3.0.0");
  const std::string bytes =
      fernhold::testing::tar_gz(fernhold::testing::update_members(dir_ / "log", "new"));
  fernhold::testing::write_file(archive, bytes);
  const fs::path bundle = verify(archive, "3.0.0", keys.sign(bytes), keys.pk).value();

  // The program copied into ~/.local/bin: the folder holds the user's data.
  const fs::path local = dir_ / "home" / ".local";
  // By its layout this passes for an install in .local, so the path rules alone would let the
  // whole folder be replaced. The new bundle has "bin" and "VERSION" but no "share", and that
  // entry stops it.
  fernhold::testing::write_file(local / "bin" / "fernhold", "old");
  fernhold::testing::write_file(local / "share" / "Fernhold" / "app.json", "{}");
  auto r =
      run_after_exit({archive, keys.sign(bytes)}, true, keys.pk, local / "bin" / "fernhold", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Fernhold can't replace itself in " + local.string() + ": " +
                                       (local / "share").string() + " isn't part of Fernhold");
  EXPECT_TRUE(fs::exists(local / "share" / "Fernhold" / "app.json"));

  struct Case {
    std::vector<std::string> files;  // in the install folder
    std::optional<std::string> foreign;
  };
  // The install is compared with the bundle, entry by entry and down into "bin". A missing VERSION
  // is fine, as an install may hold less than the bundle. VERSION as a folder is foreign, because
  // the bundle has a file of that name.
  const std::vector<Case> cases = {
      {{"bin/fernhold", "VERSION"}, std::nullopt},
      {{"bin/fernhold"}, std::nullopt},
      {{"bin/fernhold", "bin/other-tool"}, "bin/other-tool"},
      {{"bin/fernhold", "VERSION/inside"}, "VERSION"},
      {{"bin/fernhold", "notes.txt"}, "notes.txt"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path install = dir_ / fmt::format("install{}", i);
    for (const auto& f : cases[i].files)
      fernhold::testing::write_file(install / f, "x");
    auto foreign = foreign_entry(install, bundle);
    if (!cases[i].foreign) {
      EXPECT_EQ(foreign, std::nullopt) << i;
    } else {
      EXPECT_EQ(foreign, install / *cases[i].foreign) << i;
    }
  }
}

TEST_F(RelaunchTest, InstallingNeedsAnUpdateFileAndAnInstall) {
  Folders f(dir_.path());
  fernhold::testing::KeyPair keys;
  const fs::path exe = f.app / "bin" / "fernhold";
  // Turns the outcome into text; "started" would match none of the messages expected below.
  auto fails = [&](const Ready& ready, const util::Result<fs::path>& executable) {
    auto r = run_after_exit(ready, true, keys.pk, executable, 1);
    return r ? std::string("started") : r.error().to_string();
  };
  EXPECT_EQ(fails({dir_ / "cache" / "update.tar.gz", ""}, exe), "not a Fernhold update");

  // The unpacked copy has gone: the archive is checked and unpacked again.
  const fs::path archive = dir_ / "cache" / archive_name("3.0.0");
  const std::string bytes =
      fernhold::testing::tar_gz(fernhold::testing::update_members(f.log, "new"));
  fernhold::testing::write_file(archive, bytes);
  EXPECT_EQ(fails({archive, keys.sign("something else")}, exe),
            "the update's signature doesn't check out");
  // Nothing was unpacked, so the signature is checked before the archive's contents are used.
  EXPECT_FALSE(fs::exists(staged(archive, "3.0.0")));
  EXPECT_EQ(fails({archive, keys.sign(bytes)}, fs::path("/home/u/build/fernhold")),
            "this isn't an installed Fernhold (a development build, or still on its disk image)");
  // The refusal above concerned the executable's path, yet the staged copy exists: the archive was
  // verified and unpacked before the install folder was looked at.
  EXPECT_TRUE(fs::exists(staged(archive, "3.0.0") / "bin" / "fernhold"));
}

}  // namespace
}  // namespace fernhold::app::update
