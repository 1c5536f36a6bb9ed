#include "store/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace fernhold::store {
namespace {

const std::string kLayoutDevice = "0123456789abcdef";

TEST(Layout, KeyTemplates) {
  EXPECT_EQ(layout::journal_key(kLayoutDevice, 1), "journal/0123456789abcdef/00000000000000000001");
  EXPECT_EQ(layout::checkpoint_key(kLayoutDevice, 5),
            "journal/0123456789abcdef/00000000000000000005.checkpoint");
  EXPECT_EQ(layout::index_key(kLayoutDevice, std::numeric_limits<uint64_t>::max()),
            "index/0123456789abcdef/18446744073709551615");
  EXPECT_EQ(layout::journal_prefix(kLayoutDevice), "journal/0123456789abcdef/");
  EXPECT_EQ(layout::index_prefix(kLayoutDevice), "index/0123456789abcdef/");
  EXPECT_EQ(layout::device_key(kLayoutDevice), "devices/0123456789abcdef.json");
  EXPECT_EQ(layout::condemned_key("ab"), "gc/condemned/ab");
  EXPECT_EQ(layout::key_check_aad("r1"), "keys/check#r1");
  EXPECT_EQ(layout::pack_key("0f1e2d3c4b5a69788796a5b4c3d2e1f0").value(),
            "packs/0f/0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(layout::pack_key("ab").value(), "packs/ab/ab");
  for (std::string_view short_name : {"", "a"}) {
    auto key = layout::pack_key(short_name);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(Error::Kind::Corrupt));
  }
}

TEST(Layout, KeyOrderIsNumberOrder) {
  std::vector<std::string> keys = {
      layout::journal_key(kLayoutDevice, 6),
      layout::checkpoint_key(kLayoutDevice, 5),
      layout::journal_key(kLayoutDevice, 10),
      layout::journal_key(kLayoutDevice, 5),
      layout::journal_key(kLayoutDevice, std::numeric_limits<uint64_t>::max()),
      layout::journal_key(kLayoutDevice, 9),
  };
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      layout::journal_key(kLayoutDevice, 5),
                      layout::checkpoint_key(kLayoutDevice, 5),
                      layout::journal_key(kLayoutDevice, 6),
                      layout::journal_key(kLayoutDevice, 9),
                      layout::journal_key(kLayoutDevice, 10),
                      layout::journal_key(kLayoutDevice, std::numeric_limits<uint64_t>::max()),
                  }));
}

TEST(Layout, NextNumberFollowsTheLargestJournalOrIndexNumber) {
  EXPECT_EQ(layout::next_seq({}), 1u);
  EXPECT_EQ(layout::next_seq({"journal/d/junk", "index/d/"}), 1u);
  std::vector<std::string> keys;
  for (uint64_t n = 1; n <= 5; ++n)
    keys.push_back(layout::journal_key(kLayoutDevice, n));
  for (uint64_t n = 2; n <= 7; ++n)
    keys.push_back(layout::index_key(kLayoutDevice, n));
  keys.push_back("journal/d/not-a-number");
  EXPECT_EQ(layout::next_seq(keys), 8u);
  keys.push_back(layout::checkpoint_key(kLayoutDevice, 9));
  EXPECT_EQ(layout::next_seq(keys), 10u);
}

TEST(Layout, PackNames) {
  EXPECT_TRUE(layout::is_pack_name("0123456789abcdef0123456789abcdef"));
  for (std::string_view bad :
       {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
        "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdeg",
        "../../../0123456789abcdef0123456", "0123456789abcdef/0123456789abcde"}) {
    EXPECT_FALSE(layout::is_pack_name(bad)) << bad;
  }
  std::string a = layout::new_pack_name();
  EXPECT_TRUE(layout::is_pack_name(a));
  EXPECT_NE(a, layout::new_pack_name());
}

TEST(Layout, ParsingKeys) {
  const std::string name = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(layout::condemned_pack("gc/condemned/" + name), name);
  EXPECT_EQ(layout::condemned_pack("gc/condemned/sub/" + name), std::nullopt);
  EXPECT_EQ(layout::condemned_pack("gc/condemned/x"), std::nullopt);
  EXPECT_EQ(layout::condemned_pack("gc/other/" + name), std::nullopt);

  EXPECT_EQ(layout::device_of_record("devices/abc.json"), "abc");
  EXPECT_EQ(layout::device_of_record("devices/.json"), "");
  EXPECT_EQ(layout::device_of_record("devices/abc.txt"), std::nullopt);
  EXPECT_EQ(layout::device_of_record("devices.json"), std::nullopt);
  EXPECT_EQ(layout::device_of_record("other/abc.json"), std::nullopt);

  EXPECT_TRUE(layout::is_checkpoint(layout::checkpoint_key(kLayoutDevice, 3)));
  EXPECT_FALSE(layout::is_checkpoint(layout::journal_key(kLayoutDevice, 3)));
}

}  // namespace
}  // namespace fernhold::store
