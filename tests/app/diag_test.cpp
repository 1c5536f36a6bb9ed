/*
 * Covers the app's log file and its crash reports. log stamps and appends lines to one file that
 * rotates by size, and activity logs engine events, of the kinds logs_activity names and in the
 * form activity_line gives. catch_crashes turns escaped exceptions and fatal signals into report
 * files, which crash_reports lists. The crashes happen in a child process under EXPECT_EXIT; the
 * parent then reads the reports and the log that the child left in the test's home.
 */
#include "app/native/diag.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/native/version.h"
#include "app_home.h"
#include "platform/thread.h"
#include "testing/temp_dir.h"

namespace fernhold::app::diag {
namespace {
namespace fs = std::filesystem;
using fernhold::testing::read_file;
using fernhold::testing::write_file;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each line ends at a newline; text after the last one is kept as a line, while a final newline
  // adds no empty one.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

TEST(Log, LinesAreStampedAndAppended) {
  testing::AppHome home;
  log("Fernhold 0.1.0 started");
  log("two\nlines");
  std::string text = read_file(log_file());
  // regex_match covers the whole text, so a byte too many fails. A message with a newline gets one
  // stamp, and its second line starts bare.
  EXPECT_TRUE(
      std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d{6}Z Fernhold 0\\.1\\.0 started\n"
                                        "\\d{4}-\\d\\d-\\d\\d \\d{6}Z two\nlines\n")))
      << text;

  // A deleted logs folder is made again by the next line.
  fs::remove_all(home.logs());
  log("again");
  EXPECT_TRUE(read_file(log_file()).ends_with(" again\n"));
}

TEST(Log, RotatesOnlyAFileLargerThanTwoMebibytes) {
  testing::AppHome home;
  fs::path older = home.logs() / "fernhold.1.log";
  write_file(older, "oldest");

  // Two mebibytes are 2 x 1024 x 1024 = 2,097,152 bytes. A file of exactly that size still takes
  // the line and so grows past the limit; one byte more, as in the second half, and it is moved
  // aside first.
  write_file(log_file(), std::string(2'097'152, 'a'));
  log("stays");
  EXPECT_EQ(read_file(older), "oldest");
  EXPECT_GT(fs::file_size(log_file()), 2'097'152u);

  write_file(log_file(), std::string(2'097'153, 'b'));
  log("fresh");
  EXPECT_EQ(fs::file_size(older), 2'097'153u) << "the older generation is replaced";
  std::string fresh = read_file(log_file());
  EXPECT_TRUE(fresh.ends_with(" fresh\n"));
  EXPECT_EQ(lines_of(fresh).size(), 1u);
}

TEST(Log, ActivityKindsAndLines) {
  // The position is the kind's number, so the order matters: conflict is 11 and error 18, the
  // numbers passed to activity_line below.
  const char* kinds[] = {"scanned",  "captured", "deleted",  "hot",          "cooled",
                         "deferred", "skipped",  "uploaded", "upload-retry", "received",
                         "applied",  "conflict", "merged",   "short-lived",  "compacted",
                         "held",     "followed", "cleanup",  "error"};
  const std::set<std::string> logged = {"skipped",  "uploaded", "upload-retry", "received",
                                        "conflict", "merged",   "compacted",    "held",
                                        "followed", "cleanup",  "error"};
  for (size_t kind = 0; kind < std::size(kinds); ++kind) {
    EXPECT_EQ(logs_activity(kind), logged.contains(kinds[kind])) << kinds[kind];
    EXPECT_EQ(activity_line("/f", kind, kinds[kind], "p", "d").has_value(),
              logged.contains(kinds[kind]));
  }
  EXPECT_FALSE(logs_activity(19));
  EXPECT_FALSE(logs_activity(31));

  struct Case {
    const char* path;
    const char* detail;
    const char* line;
  };
  const Case cases[] = {
      {"a/b.txt", "other version kept as c",
       "[/home/u/code] conflict a/b.txt other version kept as c"},
      {"", "sync: offline", "[/home/u/code] conflict sync: offline"},
      {"a", "", "[/home/u/code] conflict a"},
      {"", "", "[/home/u/code] conflict"},
  };
  for (const Case& c : cases) {
    // An empty path or detail takes its space with it, so no line has a double or trailing space.
    EXPECT_EQ(activity_line("/home/u/code", 11, "conflict", c.path, c.detail), c.line);
  }
  // A byte that is not UTF-8 becomes the replacement character U+FFFD, three bytes long as UTF-8.
  EXPECT_EQ(activity_line("/home/\xff", 18, "error", "", "upload: gone"),
            "[/home/\xef\xbf\xbd] error upload: gone");
}

TEST(Log, EngineActivitiesOfTheSelectedKinds) {
  testing::AppHome home;
  activity("/home/u/code", engine::Activity::AppliedChange{"a.txt", "laptop", false});
  activity("/home/u/code", engine::Activity::Captured{"a.txt", 10});
  // Kinds that are not logged must not even create the file.
  EXPECT_FALSE(fs::exists(log_file()));
  activity("/home/u/code", engine::Activity::Error{"", "upload: the vault is gone"});
  activity("/home/u/code", engine::Activity::Merged{"a.txt", "laptop"});
  std::vector<std::string> lines = lines_of(read_file(log_file()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("Z [/home/u/code] error upload: the vault is gone")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Z [/home/u/code] merged a.txt with laptop's edit")) << lines[1];
}

TEST(CrashReports, ListedNewestFirstByName) {
  testing::AppHome home;
  EXPECT_TRUE(crash_reports().empty()) << "a missing folder lists nothing";
  // A report is a name that starts with crash and a space, so crashed.txt is left out. Names are
  // compared as text, not read as dates: w sorts after the digits, so crash whatever leads the
  // newest-first list.
  for (const char* name : {"crash 2025-01-02 000000Z.txt", "crash 2024-12-31 235959Z.txt",
                           "crash whatever", "crashed.txt", "fernhold.log"}) {
    write_file(home.logs() / name, "x");
  }
  std::vector<fs::path> expected = {home.logs() / "crash whatever",
                                    home.logs() / "crash 2025-01-02 000000Z.txt",
                                    home.logs() / "crash 2024-12-31 235959Z.txt"};
  EXPECT_EQ(crash_reports(), expected);
}

// Ten reports older than any new one.
void write_old_reports(const fs::path& logs) {
  // 10 + i keeps the seconds at two digits, 10 to 19, so the names sort in the order of i.
  for (int i = 0; i < 10; ++i) {
    write_file(logs / ("crash 2000-01-01 0000" + std::to_string(10 + i) + "Z.txt"), "old");
  }
}

// The child process does the throwing; the line is known beforehand.
constexpr int kThrowLine = __LINE__ + 2;
[[gnu::noinline]] void fail_deep_down() {
  throw std::runtime_error("boom");
}

TEST(CrashHookDeathTest, AnExceptionOnANamedThreadIsReportedAndEndsOnlyThatThread) {
  testing::AppHome home;
  write_old_reports(home.logs());
  EXPECT_EXIT(
      {
        catch_crashes();
        std::thread t =
            platform::start_thread("sync /home/someone/projects/website", [] { fail_deep_down(); });
        t.join();
        log("still running");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      // The handling installed before still runs.
      "thread sync /home/someone/projects/website ended on an uncaught exception: boom");

  std::vector<fs::path> reports = crash_reports();
  // Ten old reports and the new one make eleven; the oldest is dropped to keep ten.
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_FALSE(fs::exists(home.logs() / "crash 2000-01-01 000010Z.txt")) << "the oldest goes";
  std::vector<std::string> lines = lines_of(read_file(reports.front()));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Fernhold " + std::string(version()) + " crashed");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("when: \\d{4}-\\d\\d-\\d\\d \\d{6}Z")));
  EXPECT_EQ(lines[2], "thread: sync /home/someone/projects/website");
  // kThrowLine is counted from the constant's own line, so the throw has to stay exactly two lines
  // below it, with no line put between.
  EXPECT_TRUE(lines[3].ends_with("/diag_test.cpp:" + std::to_string(kThrowLine))) << lines[3];
  EXPECT_EQ(lines[4], "message: boom");
  EXPECT_EQ(lines[5], "");
  // The first frame listed is the throwing function, not the reporting code; noinline keeps it a
  // frame of its own.
  EXPECT_TRUE(lines[6].ends_with(": fail_deep_down")) << lines[6];
  EXPECT_NE(reports.front().filename().string().find(':'), 0u);

  std::string log_text = read_file(log_file());
  EXPECT_NE(log_text.find(" crashed on thread sync /home/someone/projects/website at "),
            std::string::npos);
  EXPECT_NE(log_text.find("diag_test.cpp:" + std::to_string(kThrowLine) + ": boom\n"),
            std::string::npos);
  EXPECT_NE(log_text.find(" still running\n"), std::string::npos);
}

TEST(CrashHookDeathTest, AnExceptionWithoutTextOnAThreadWithoutName) {
  testing::AppHome home;
  // run_guarded gets an empty name, and an int has no what(), so the report falls back to unnamed
  // and (no message). The empty pattern accepts any output.
  EXPECT_EXIT(
      {
        catch_crashes();
        std::thread t([] { platform::run_guarded("", [] { throw 7; }); });
        t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::vector<fs::path> reports = crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  std::vector<std::string> lines = lines_of(read_file(reports.front()));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "thread: unnamed");
  EXPECT_EQ(lines[4], "message: (no message)");
}

// Plays the handler set before catch_crashes. It uses just write and _exit, which may be called in
// a signal handler, and code 42 tells its exit from the 0 of the normal path.
void previous_handler(int) {
  const char text[] = "previous handler ran\n";
  (void)!::write(2, text, sizeof text - 1);
  ::_exit(42);
}

TEST(CrashHookDeathTest, AFatalSignalIsReportedAndPassedOn) {
  testing::AppHome home;
  write_old_reports(home.logs());
  EXPECT_EXIT(
      {
        struct sigaction before {};
        before.sa_handler = previous_handler;
        sigemptyset(&before.sa_mask);
        ::sigaction(SIGSEGV, &before, nullptr);
        catch_crashes();
        std::thread t = platform::start_thread("sync /home/someone/projects/website", [] {
          // Mapped but without access, so the write below faults at a real address.
          void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          // volatile keeps the compiler from dropping the write, whose result is never used.
          volatile int* p = static_cast<volatile int*>(page);
          *p = 1;
        });
        t.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(42), "previous handler ran");

  std::vector<fs::path> reports = crash_reports();
  ASSERT_EQ(reports.size(), 10u);
  std::vector<std::string> lines = lines_of(read_file(reports.front()));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Fernhold " + std::string(version()) + " crashed");
  EXPECT_EQ(lines[2], "thread: sync /home/someone/projects/website");
  EXPECT_NE(lines[3].find("/diag_test.cpp:"), std::string::npos) << lines[3];
  // The address can change from run to run, so only the start is compared.
  EXPECT_TRUE(lines[4].starts_with("message: SIGSEGV: segmentation fault at address 0x"))
      << lines[4];
  EXPECT_EQ(lines[5], "");
  EXPECT_NE(lines[6].find("0: "), std::string::npos);
  EXPECT_NE(
      read_file(log_file()).find(" crashed on thread sync /home/someone/projects/website at "),
      std::string::npos);
}

}  // namespace
}  // namespace fernhold::app::diag
