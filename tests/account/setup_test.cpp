/*
 * Checks the setup text that hands connected folders to another computer. create seals a JSON
 * bundle of the folders and shows a code, open turns text and code back into a Bundle, and join
 * connects one folder of it at a chosen place. The first tests take the parts alone: normalising a
 * code, refusing broken texts, and the JSON. The Handoff fixture then stands for the sending
 * computer, and its tests go the whole way, up to a second user with a separate home and keyring
 * who joins the same vault.
 */
#include "account/setup.h"

#include <gtest/gtest.h>

#include <regex>

#include "account/connect.h"
#include "account/fixture.h"
#include "account/secrets.h"
#include "engine/config.h"
#include "util/hex.h"

namespace fernhold::account::setup {
namespace {

using fernhold::testing::write_file;
using testing::KeyVault;
using testing::make_key_vault;
using testing::TempDir;
using testing::TestUser;

TEST(SetupCode, Normalize) {
  struct Case {
    std::string_view typed, secret;
  };
  const Case cases[] = {
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
      {"abcd-efgh-jkmn", "ABCDEFGHJKMN"},
      {" ab cd\n-ef\tgh ", "ABCDEFGH"},
      {"O0o-Il1L", "000111 1"},
      {"xyz*?", "XYZ*?"},
      {"\xC3\xA9\xE2\x80\x83z", "\xC3\xA9Z"},
      // Stray bytes become U+FFFD: two of them around white space must not
      // join into a character (here U+0085) that a second pass would drop.
      {"\xC2\x0B\x85", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string want(c.secret);
    // A space in the expected column is there for reading: "000111 1" stands for "0001111".
    std::erase(want, ' ');
    EXPECT_EQ(normalize(c.typed), want) << c.typed;
    // Normalising twice must give the same as once, so it doesn't matter whether a code has
    // already been through it.
    EXPECT_EQ(normalize(want), want) << c.typed;
  }
}

TEST(SetupText, WithoutAConnectedFolder) {
  TempDir dir;
  TestUser user(dir / "home");
  std::filesystem::create_directories(dir / "a");
  // An empty list and a list of folders that were never connected end in the same error. Folder b
  // doesn't even exist on disk, and that makes no difference to the message.
  for (const auto& folders : {std::vector<std::filesystem::path>{},
                              std::vector<std::filesystem::path>{dir / "a", dir / "b"}}) {
    auto r = create(folders, user.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "no folder here syncs with a vault yet");
  }
}

TEST(SetupText, TextsThatAreNotWhole) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The rows follow the order of the checks. The marker comes first and must be in upper case;
  // then the digits must be hex, and "abc" has an odd number of them; then there must be enough
  // bytes, and 30 digits give just 15.
  const Case cases[] = {
      {"hello", "that isn't a Fernhold setup text: copy all of it, from FERNHOLD-SETUP-1 on"},
      {"fernhold-setup-1:00",
       "that isn't a Fernhold setup text: copy all of it, from FERNHOLD-SETUP-1 on"},
      {"FERNHOLD-SETUP-1:abc",
       "the setup text is cut short or changed: copy all of it again: Odd number of digits"},
      {"FERNHOLD-SETUP-1:" + std::string(30, 'a'),
       "repository data is damaged or not ours: too short"},
      {"FERNHOLD-SETUP-1:", "repository data is damaged or not ours: too short"},
  };
  for (const Case& c : cases) {
    // The code has the right shape, so each message is about the text and not about the code.
    auto r = open(c.text, "AAAA-AAAA-AAAA");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << c.text;
  }
}

TEST(SetupBundle, Json) {
  Bundle b;
  b.from = "ana-pc";
  FolderSetup f;
  f.name = "work";
  f.path = "/home/ana/work";
  f.location = "s3://media/work";
  f.access_key_id = "A";
  f.secret_access_key = "B";
  f.master_key = std::string(64, 'a');
  b.folders.push_back(f);
  // The second folder differs in having no S3 keys. They must be written as null in their usual
  // place, and come back as absent.
  f.access_key_id.reset();
  f.secret_access_key.reset();
  b.folders.push_back(f);
  std::string json = b.to_json();
  EXPECT_EQ(json,
            R"({"from":"ana-pc","folders":[{"name":"work","path":"/home/ana/work",)"
            R"("location":"s3://media/work","access_key_id":"A","secret_access_key":"B",)"
            R"("master_key":")" +
                std::string(64, 'a') +
                R"("},{"name":"work","path":"/home/ana/work",)"
                R"("location":"s3://media/work","access_key_id":null,"secret_access_key":null,)"
                R"("master_key":")" +
                std::string(64, 'a') + R"("}]})");
  auto back = Bundle::from_json(json);
  ASSERT_OK(back);
  // Writing the bundle out again and comparing the strings covers both folders and their fields at
  // once.
  EXPECT_EQ(back->to_json(), json);

  // Several fields are missing after name; the error names path, the next one in the order in
  // which they are written.
  auto missing = Bundle::from_json(R"({"from":"x","folders":[{"name":"n"}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `path`");

  // The parser's own message would quote the key read so far.
  auto broken = Bundle::from_json(json.substr(0, json.size() - 10) + "\x01");
  // Cutting ten characters takes the closing quote and brackets and six digits of the last key, so
  // the control byte lands inside an unfinished key string.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "the setup text's settings are not valid JSON");
}

// The sending computer: one user with two folders, one of them connected.
class Handoff : public ::testing::Test {
 protected:
  // Both folders exist on disk but just work_ gets connected, so the tests can see that idle_ is
  // left out of a bundle.
  Handoff()
      : ana_(dir_ / "ana", "ana-box"),
        work_(dir_ / "ana" / "work"),
        idle_(dir_ / "ana" / "idle"),
        vault_(make_key_vault(dir_ / "vaults" / "work")) {
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(idle_);
    Storage storage = vault_.storage;
    // The vault is a local folder that needs no credentials. They are added to this copy of its
    // storage so that the tests can follow them through the bundle.
    storage.s3 = store::S3Credentials{"AKID", "shh"};
    // GoogleTest's ASSERT macros return from the function and can't be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(
        connect_with(work_, storage, Unlock::key(vault_.key.bytes()), std::nullopt, ana_.host));
  }

  // The order of these members matters: the others are built from paths below dir_, so it has to
  // be declared first. It is then also destroyed last, after the users and the vault inside it.
  TempDir dir_;
  TestUser ana_;
  std::filesystem::path work_, idle_;
  KeyVault vault_;
};

TEST_F(Handoff, TextsAndCodesHaveTheirShapeAndDifferEachTime) {
  auto one = create({idle_, work_}, ana_.host);
  ASSERT_OK(one);
  // idle_ is not connected, so both texts carry the same single folder. The differences checked
  // below must therefore come from making the code and the sealing afresh each time.
  auto two = create({work_}, ana_.host);
  ASSERT_OK(two);
  const std::regex code("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}");
  EXPECT_TRUE(std::regex_match(one->code, code)) << one->code;
  EXPECT_TRUE(std::regex_match(one->text, std::regex("FERNHOLD-SETUP-1:[0-9a-f]+"))) << one->text;
  EXPECT_NE(one->code, two->code);
  EXPECT_NE(one->text, two->text);
  // Salt, envelope and the sealed JSON, as hex after the marker.
  EXPECT_GT(one->text.size(), 17 + 2 * 57u);
  // The marker FERNHOLD-SETUP-1: is 17 characters long, and each byte after it takes two digits.
  EXPECT_EQ((one->text.size() - 17) % 2, 0u);
}

TEST_F(Handoff, OpensAsPastedWithTheCodeAsTyped) {
  auto made = create({idle_, work_}, ana_.host);
  ASSERT_OK(made);

  // Pasted with line breaks and spaces, also inside the digits, and with
  // the code typed small, with spaces for dashes and O for 0.
  std::string pasted = "  " + made->text.substr(0, 9) + "\n" + made->text.substr(9, 20) + " \r\n " +
                       made->text.substr(29) + "\n";
  std::string typed;
  for (char c : made->code) {
    if (c == '-') {
      typed += ' ';
    } else if (c == '0') {
      typed += 'o';
    } else if (c == '1') {
      typed += 'l';
    } else {
      // std::tolower is undefined for negative values, which a plain char may have, so the
      // character goes through unsigned char.
      typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  // The first break splits the marker itself, after FERNHOLD-, and the second falls after 12
  // digits (9 + 20 - 17). White space therefore has to be ignored in the marker as well as in the
  // digits.
  auto bundle = open(pasted, typed);
  ASSERT_OK(bundle);
  EXPECT_EQ(bundle->from, "ana-box");
  ASSERT_EQ(bundle->folders.size(), 1u);
  const FolderSetup& f = bundle->folders[0];
  EXPECT_EQ(f.name, "work");
  EXPECT_EQ(f.path, work_.string());
  EXPECT_EQ(f.location, vault_.storage.location);
  EXPECT_EQ(f.access_key_id, "AKID");
  EXPECT_EQ(f.secret_access_key, "shh");
  EXPECT_EQ(f.master_key, util::to_hex(vault_.key.bytes()));
}

TEST_F(Handoff, ASavedSetupFileOpensWhole) {
  auto made = create({work_}, ana_.host);
  ASSERT_OK(made);
  std::string file = "Fernhold setup text\r\n" + made->text +
                     "\r\nOpen Fernhold on the other computer and paste this text.\r\n"
                     "Type the code you were shown; it is not in this file.\r\n";
  // Line breaks can't mark the end of the digits, since a pasted text may have them in between.
  // Here the digits end at the O of "Open", which isn't a hex digit; a closing line that began
  // with a letter from a to f would be less clear.
  auto bundle = open(file, made->code);
  ASSERT_OK(bundle);
  EXPECT_EQ(bundle->folders.size(), 1u);
}

TEST_F(Handoff, AWrongCodeOrAChangedTextDoesNotOpen) {
  auto made = create({work_}, ana_.host);
  ASSERT_OK(made);
  // A wrong code and a changed text get the same message, because a failed authentication doesn't
  // tell which of the two it was.
  const std::string message =
      "that code doesn't open this setup text: check it, or make a new one on the other computer";
  std::string code = made->code;
  // The replacement is another character of the alphabet and differs from the one it replaces, so
  // the code keeps its shape and is certain to be wrong.
  code[0] = code[0] == '2' ? '3' : '2';
  auto wrong = open(made->text, code);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), message);
  // Cut by an even number of digits: still long enough, but no longer whole.
  auto cut = open(made->text.substr(0, made->text.size() - 2), made->code);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), message);
}

TEST_F(Handoff, JoiningNeedsAPlaceForTheFolder) {
  // path is left unset: it tells where the folder was on the sending computer, while join works on
  // the target it is given.
  FolderSetup f;
  f.name = "work";
  f.location = vault_.storage.location;
  f.master_key = util::to_hex(vault_.key.bytes());
  write_file(dir_ / "a file", "x");
  auto r = f.join(dir_ / "a file", std::nullopt, ana_.host);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("creating " + (dir_ / "a file").string() + ": "))
      << r.error().to_string();

  // One digit less leaves 63, an odd number, so decoding the key fails. The target is a fresh path
  // this time, so the folder can't be what fails.
  f.master_key.pop_back();
  auto d = f.join(dir_ / "fresh", std::nullopt, ana_.host);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().to_string(), "the setup text is damaged: Odd number of digits");

  // An existing empty folder is fine.
  f.master_key = util::to_hex(vault_.key.bytes());
  std::filesystem::create_directories(dir_ / "empty");
  EXPECT_OK(f.join(dir_ / "empty", std::nullopt, ana_.host));
}

// Two computers: two users with their own home trees and keyrings. A text
// made on the first joins its folder on the second, and both then sync
// with the same vault.
TEST_F(Handoff, AnotherComputerJoinsTheFolders) {
  auto made = create({work_, idle_}, ana_.host);
  ASSERT_OK(made);

  TestUser ben(dir_ / "ben", "ben-box");
  auto bundle = open(made->text, made->code);
  ASSERT_OK(bundle);
  ASSERT_EQ(bundle->folders.size(), 1u);
  // The bundle gives the folder's name; the place is chosen on the receiving side and need not
  // exist yet, since join creates it.
  auto target = dir_ / "ben" / "code" / bundle->folders[0].name;
  auto id = bundle->folders[0].join(target, std::nullopt, ben.host);
  ASSERT_OK(id);
  EXPECT_EQ(*id, vault_.repo_id);
  EXPECT_TRUE(std::filesystem::is_directory(target));

  auto on_ben = connected(target, ben.host);
  ASSERT_OK(on_ben);
  // The check before this one rules out an error, this one a folder that is simply not connected.
  ASSERT_TRUE(*on_ben);
  auto on_ana = connected(work_, ana_.host);
  ASSERT_OK(on_ana);
  ASSERT_TRUE(*on_ana);
  EXPECT_EQ((*on_ben)->repo->repo_id(), (*on_ana)->repo->repo_id());
  EXPECT_EQ((*on_ben)->location, (*on_ana)->location);
  // join was given no device name, so the name of Ben's host is used. The device ids must differ
  // even though the vault is the same, or the two computers would count as one.
  EXPECT_EQ((*on_ben)->device_name, "ben-box");
  EXPECT_NE((*on_ben)->device_id, (*on_ana)->device_id);

  // Each computer keeps its own state and secrets in its own tree, sealed
  // under its own keyring's key.
  auto ben_db = account::state_path(target, ben.host);
  EXPECT_TRUE(ben_db.string().starts_with((dir_ / "ben" / "data" / "Fernhold").string()));
  EXPECT_TRUE(std::filesystem::exists(ben_db));
  EXPECT_NE(ben.keyring->get(keyring::item()), ana_.keyring->get(keyring::item()));
  // The list is read through Ana's connection, so finding two devices shows that Ben's join
  // reached the shared vault and not just his own state.
  auto devices = (*on_ana)->repo->devices();
  ASSERT_OK(devices);
  EXPECT_EQ(devices->size(), 2u);
}

}  // namespace
}  // namespace fernhold::account::setup
