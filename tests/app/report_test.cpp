/*
 * Tests the diagnostics text that report() builds from a Config, a Runners table, a version string
 * and a host. Folder state is planted in databases through StatusUser and log files in AppHome,
 * and the resulting text is then compared or searched. The first tests pin the layout and the
 * limits on log lines and activities; the last connects a folder to a vault and checks that its
 * secrets stay out. No runner is ever started, so what the report says about a folder comes from
 * the config and its database.
 */
#include "app/native/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "account/connect.h"
#include "account/recovery.h"
#include "app/native/version.h"
#include "app_home.h"
#include "folder_db.h"
#include "s3server/s3server.h"
#include "testing/temp_dir.h"
#include "util/hex.h"

namespace fernhold::app::diag {
namespace {
namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::write_file;
using testing::AppHome;
using testing::StatusUser;

engine::Hash hash_of(uint8_t b) {
  engine::Hash h{};
  h.fill(b);
  return h;
}

// Replaces from left to right and moves past each inserted text, so a replacement that contains
// the searched text is not replaced again. The searched text must not be empty: find would match
// at each step and the loop would never end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// Runners that never start here: every folder's runner reads as ended.
Runners no_runners() {
  return Runners(
      {[](const fs::path&) -> util::Result<std::optional<VaultLink>> { return std::nullopt; },
       [](const fs::path&, std::optional<VaultLink>,
          const std::shared_ptr<util::StopSignal>&) -> util::Result<void> { return {}; }});
}

Config with_folders(std::vector<FolderConfig> folders) {
  Config config;
  config.folders = std::move(folders);
  return config;
}

TEST(Report, Golden) {
  AppHome home;
  StatusUser user;
  const fs::path alpha = user.dir / "work" / "alpha", beta = user.dir / "beta";
  {
    engine::State state = user.open(alpha);
    ASSERT_TRUE(state.set_meta("device_name", "laptop"));
    ASSERT_TRUE(
        state.set_meta("repo_location",
                       "s3://bucket/photos/?region=eu-west-1&endpoint=https://minio.example.com/"));
    // With a vault location set, files recorded by put count as waiting for upload and the one
    // recorded by applied does not: 10 + 5 = 15 bytes in two files, out of 115 bytes in three
    // tracked files.
    ASSERT_TRUE(state.put("a.txt", 10, 1, hash_of(1), {}));
    ASSERT_TRUE(state.applied("b.txt", 100, 1, hash_of(2), {}));
    ASSERT_TRUE(state.put("c (conflict 2023-11-14 221320Z).txt", 5, 1, hash_of(3), {}));
  }
  // The heartbeat is 10 s older than the time in the report's header: 1,700,000,000,000 ms is
  // 2023-11-14 221320Z.
  user.set_status(alpha, {{"root", alpha.string()},
                          {"pending", "1"},
                          {"upload_queue", "0"},
                          {"inbox", "2"},
                          {"hot", "app\nlib"},
                          {"heartbeat_ms", "1699999990000"},
                          {"vault_stored_bytes", "1234"},
                          {"repos", R"([{"repo":"","held":2,"devices":[{"device":"d","head":"h",)"
                                    R"("state":"held","note":"n"}]},{"repo":"lib"}])"}});
  user.log_at(alpha, 1'699'999'000'000, "captured", "a.txt", "10 bytes");
  user.log_at(alpha, 1'699'999'100'000, "error", "", "capture: denied");
  user.log_at(alpha, 1'699'999'200'000, "held", "lib/x", "git is busy");

  write_file(home.logs() / "fernhold.1.log", "older one\r\nolder two\n");
  std::string log, tail;
  for (int i = 1; i <= 3000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    log += line;
    if (i > 1000) tail += line;
  }
  write_file(home.logs() / "fernhold.log", log);
  for (int day = 10; day <= 14; ++day) {
    write_file(home.logs() / ("crash 2023-11-" + std::to_string(day) + " 120000Z.txt"),
               "report " + std::to_string(day - 10) + "\n");
  }

  Config config;
  config.folders = {{alpha, false}, {beta, false}};
  Runners runners = no_runners();
  std::string text = report(config, runners, "0.1.0-test", user.host);

  ASSERT_NE(text.find(tail), std::string::npos) << "the last 2000 lines in order";
  replace_all(text, tail, "<line 1001 .. line 3000>\n");
  // The temporary directories differ from run to run, so their paths become fixed names before the
  // comparison.
  replace_all(text, user.dir.path().string(), "{data}");
  replace_all(text, home.home().string(), "{home}");
  std::string golden = read_file(fs::path(FERNHOLD_SOURCE_DIR) / "tests/app/golden/report.txt");
  replace_all(golden, "{arch}", std::string(architecture()));
  EXPECT_EQ(text, golden);
  // beta never had a database, and reading its status must leave it so.
  EXPECT_FALSE(fs::exists(user.db_of(beta))) << "the report made a database";
}

TEST(Report, NoFoldersAndBareLogs) {
  AppHome home;
  StatusUser user;
  Runners runners = no_runners();
  const std::string header = "Fernhold diagnostics, 2023-11-14 221320Z\nFernhold 1 on linux " +
                             std::string(architecture()) +
                             "\nsettings and state: " + home.home().string() + "\n";
  // Without folders or log files the report is the three header lines and nothing else.
  EXPECT_EQ(report({}, runners, "1", user.host), header);

  // An empty log shows its heading with no lines; a missing older log has
  // no section.
  write_file(home.logs() / "fernhold.log", "");
  EXPECT_EQ(report({}, runners, "1", user.host),
            header + "\n== " + (home.logs() / "fernhold.log").string() + " (last 0 lines)\n");

  // Bytes that are not UTF-8 do not cost the log its section.
  write_file(home.logs() / "fernhold.log", "a\nb \xff\n");
  EXPECT_EQ(report({}, runners, "1", user.host),
            header + "\n== " + (home.logs() / "fernhold.log").string() +
                " (last 2 lines)\na\nb \xEF\xBF\xBD\n");
}

TEST(Report, ThreeHundredNewestActivities) {
  AppHome home;
  StatusUser user;
  const fs::path folder = user.dir / "code";
  (void)user.open(folder);
  // user.open has created the tables, so plain SQL can fill log with 305 rows in one statement.
  engine::testing::RawDb raw(user.db_of(folder));
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 305) "
      "INSERT INTO log (at_ms, kind, path, detail) SELECT i * 1000, 'captured', 'f' || i, '' "
      "FROM n");
  Runners runners = no_runners();
  std::string text = report(with_folders({{folder, false}}), runners, "1", user.host);
  const std::string heading = "-- recent activity, newest first\n";
  size_t at = text.find(heading);
  ASSERT_NE(at, std::string::npos);
  std::string rows = text.substr(at + heading.size());
  // Counting newlines to the end of the text works because this home has no logs: the activity
  // rows come last in the report. Of the 305 rows the five oldest, f1 to f5, are cut.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 300);
  // Row 305 is at 305,000 ms, five minutes and five seconds after 1970 began. The space before the
  // newline is followed by the empty detail.
  EXPECT_TRUE(rows.starts_with("1970-01-01 000505Z captured f305 \n")) << rows.substr(0, 80);
  EXPECT_TRUE(rows.ends_with(" captured f6 \n"));
}

// Connects a folder to a vault on the S3 test server, with a key pair and a
// passphrase, and looks for every secret in the report.
TEST(ReportSecrets, NoKeysPassphrasesOrCredentials) {
  if (!std::getenv("FERNHOLD_S3SERVER")) {
    GTEST_SKIP() << "runs under ctest with the S3 test server (app.report_secrets)";
  }
  AppHome home;
  StatusUser user;
  const account::Host host{user.env, std::make_shared<platform::MemorySecretStore>()};
  const store::S3Credentials keys{"S3RVER", "S3RVER"};
  const std::string passphrase = "report passphrase 7741";
  const fs::path folder = user.dir / "code";
  fs::create_directories(folder);

  auto storage = account::Storage::make(
      fernhold::testing::s3server_location(fernhold::testing::unique_prefix("report")), keys);
  ASSERT_TRUE(storage);
  ASSERT_TRUE(account::create_vault(*storage, passphrase));
  auto connected = account::connect_with(folder, *storage, account::Unlock::passphrase(passphrase),
                                         "laptop", host);
  ASSERT_TRUE(connected) << connected.error().to_string();
  auto recovery = account::recovery_key(folder, host);
  ASSERT_TRUE(recovery);
  auto key = account::recovery::decode(*recovery);
  ASSERT_TRUE(key);
  user.set_status(folder, {{"heartbeat_ms", "1"}});

  Runners runners = no_runners();
  std::string text = report(with_folders({{folder, false}}), runners, "1", user.host);
  // Shows that the report did read the connected folder; without this, finding no secrets would
  // prove little.
  EXPECT_NE(text.find("this computer laptop; vault fernhold-test/report-"), std::string::npos)
      << text;
  // The recovery key is also searched without its dashes, and the key it decodes to as hex, so
  // other spellings of the same secret are caught too.
  std::string bare_recovery = *recovery;
  std::erase(bare_recovery, '-');
  for (const std::string& secret :
       {keys.secret_access_key, passphrase, *recovery, bare_recovery, util::to_hex(*key)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
}

}  // namespace
}  // namespace fernhold::app::diag
