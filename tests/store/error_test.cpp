/*
 * Checks how store errors are made from errno values and shown as text, and that now_ms() counts
 * in milliseconds.
 */
#include "store/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fernhold::store {
namespace {

TEST(StoreError, IoConversionSeparatesNotFound) {
  Error missing = Error::from_errno(ENOENT);
  EXPECT_EQ(missing.kind(), Error::Kind::NotFound);
  // The errno text stands where a missing object's key would, in front of the same closing words.
  EXPECT_EQ(missing.to_string(),
            "No such file or directory (os error 2) not found in the repository");

  // EACCES stays an Io error and keeps its errno, so code() can still be compared with std::errc.
  Error denied = Error::from_errno(EACCES);
  EXPECT_EQ(denied.kind(), Error::Kind::Io);
  EXPECT_EQ(denied.to_string(), "Permission denied (os error 13)");
  EXPECT_EQ(denied.code(), std::errc::permission_denied);
}

TEST(StoreError, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    std::string display, debug;
  };
  const Case cases[] = {
      {Error::backend("timeout"), "storage: timeout", "Backend(timeout)"},
      {Error::not_found("keys/master.json"), "keys/master.json not found in the repository",
       "NotFound(keys/master.json)"},
      {Error::corrupt("config.json: expected value"),
       "repository data is damaged or not ours: config.json: expected value",
       "Corrupt(config.json: expected value)"},
      {Error::wrong_passphrase(), "wrong passphrase", "WrongPassphrase"},
      {Error::already_exists(), "a repository already exists there", "AlreadyExists"},
      {Error::stopped(), "the uploader has stopped", "Stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(StoreError, NowIsInMillisecondsOfThisCentury) {
  int64_t a = now_ms();
  // The bounds lie in 2020 and 2096, so a present-day time in seconds, some 1.7e9, falls below
  // them and one in microseconds, some 1.7e15, above.
  EXPECT_GT(a, 1'600'000'000'000);
  EXPECT_LT(a, 4'000'000'000'000);
  EXPECT_GE(now_ms(), a);
}

}  // namespace
}  // namespace fernhold::store
