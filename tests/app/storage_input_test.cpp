#include <gtest/gtest.h>

#include <filesystem>

#include "app/native/commands/arguments.h"

namespace fernhold::app::commands {
namespace {

using S3 = StorageInput::S3;
using Folder = StorageInput::Folder;

struct Expected {
  std::string location;  // or the error's text when `fails`
  std::optional<account::S3Credentials> s3 = std::nullopt;
  bool fails = false;
};

TEST(StorageInput, GivesTheLocationAndCredentialsTheBackEndsRead) {
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    StorageInput input;
    Expected expected;
  } cases[] = {
      // Blanks around every field go; the prefix loses its outer slashes.
      {{S3{" b ", " /p/q/ ", " ", "\t", " ", " "}}, {"s3://b/p/q"}},
      {{S3{"b", "///", "", "", "", ""}}, {"s3://b"}},
      {{S3{"b", "a//b", "", "", "", ""}}, {"s3://b/a//b"}},
      {{S3{"b", "", "", " eu-west-1 ", "", ""}}, {"s3://b?region=eu-west-1"}},
      {{S3{"b", "p", " http://127.0.0.1:9000 ", "r", "", ""}},
       {"s3://b/p?endpoint=http://127.0.0.1:9000&region=r"}},
      {{S3{"b", "", "https://s3.example", "", "", ""}}, {"s3://b?endpoint=https://s3.example"}},
      // A key id without a secret is a key pair with an empty secret; a
      // secret without a key id is no key pair at all.
      {{S3{"b", "", "", "", " AKID ", "  "}}, {"s3://b", account::S3Credentials{"AKID", ""}}},
      {{S3{"b", "", "", "", " ", "secret"}}, {"s3://b"}},
      {{S3{"b", "", "", "", "AKID", " s e "}}, {"s3://b", account::S3Credentials{"AKID", "s e"}}},
      {{S3{" \n", "p", "", "", "AKID", ""}}, {"enter the bucket name", {}, true}},
      // A folder's path is taken as typed, but made absolute.
      {{Folder{"file:///vaults/one"}}, {"/vaults/one"}},
      {{Folder{"/vaults//two/./x/"}}, {"/vaults/two/x/"}},
      {{Folder{"rel/v"}}, {cwd + "/rel/v"}},
      {{Folder{" /v"}}, {cwd + "/ /v"}},
      {{Folder{""}}, {"cannot make an empty path absolute", {}, true}},
      {{Folder{"file://"}}, {"cannot make an empty path absolute", {}, true}},
      {{Folder{"s3://kept?as=is"}}, {"s3://kept?as=is"}},
  };
  for (const auto& c : cases) {
    auto first = c.input.storage();
    auto again = c.input.storage();
    if (c.expected.fails) {
      ASSERT_FALSE(first) << c.expected.location;
      EXPECT_EQ(first.error().to_string(), c.expected.location);
      continue;
    }
    ASSERT_TRUE(first) << first.error() << " for " << c.expected.location;
    EXPECT_EQ(first->location, c.expected.location);
    EXPECT_EQ(first->s3, c.expected.s3) << c.expected.location;
    EXPECT_EQ(again, first) << c.expected.location;
  }
}

}  // namespace
}  // namespace fernhold::app::commands
