/*
 * Checks the text form of a vault's master key, which encode() writes and decode() reads back. The
 * text is the 32 key bytes followed by a two-byte check, five bits to a character, in groups of
 * five with dashes between. The tests go from exact round trips to what decode() forgives in
 * typing, then to what it refuses: foreign characters first, then a wrong length, then a check
 * that doesn't match. The last one fixes the wording of the file a user saves.
 */
#include "account/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/random.h"

namespace fernhold::account::recovery {
namespace {

store::Key random_key() {
  store::Key k;
  util::random_bytes(k);
  return k;
}

// A fixed key whose text holds both 0 and 1, for the look-alike letters.
store::Key key_with_zeros_and_ones() {
  // Draws keys until the text has both digits. Without them the look-alike cases would replace
  // nothing and pass without testing anything.
  for (;;) {
    store::Key k = random_key();
    std::string t = encode(k);
    if (t.find('0') != std::string::npos && t.find('1') != std::string::npos) return k;
  }
}

TEST(RecoveryKey, RoundTripsRandomKeys) {
  for (int i = 0; i < 200; ++i) {
    store::Key key = random_key();
    std::string text = encode(key);
    // 34 bytes are 272 bits, which need 55 characters of five bits. Eleven groups have 10 dashes
    // between them, so 65 in all, with dashes at indexes 5, 11 and so on up to 59.
    ASSERT_EQ(text.size(), 65u);
    for (size_t p = 0; p < text.size(); ++p) {
      if (p % 6 == 5) {
        EXPECT_EQ(text[p], '-') << text;
      } else {
        EXPECT_NE(kAlphabet.find(text[p]), std::string_view::npos) << text;
      }
    }
    auto back = decode(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, key);
  }
}

TEST(RecoveryKey, KnownKey) {
  // The check of 32 zero bytes is 2a da, the start of their BLAKE3 hash
  // as b3sum prints it.
  store::Key zero{};
  // The 256 key bits fill 51 characters and one bit of the next. That bit and the check bits 0010
  // 1010 1101 1010 split into 00010, 10101, 10110 and 10 with three zeros added: 2, 21, 22 and 16,
  // written "2NPG".
  EXPECT_EQ(encode(zero), "00000-00000-00000-00000-00000-00000-00000-00000-00000-00000-02NPG");
  EXPECT_EQ(decode("00000-00000-00000-00000-00000-00000-00000-00000-00000-00000-02NPG").value(),
            zero);
}

TEST(RecoveryKey, DecodingForgivesHowTheKeyWasTyped) {
  store::Key key = key_with_zeros_and_ones();
  const std::string text = encode(key);
  // Takes a string for the new text, so that a dash can become nothing or several bytes.
  auto replaced = [&](char from, std::string_view to) {
    std::string out;
    for (char c : text) {
      if (c == from) {
        out += to;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string no_dashes = replaced('-', "");
  const std::string cases[] = {
      text,
      lower,
      no_dashes,
      replaced('-', " \n\t"),
      "  " + text + "\r\n",
      "-" + no_dashes.substr(0, 7) + "--" + no_dashes.substr(7) + "-",
      replaced('0', "O"),
      replaced('0', "o"),
      replaced('1', "I"),
      replaced('1', "l"),
      replaced('1', "L"),
      replaced('-', "\xE2\x80\x83"),  // em space: white space in the Unicode sense
  };
  for (const std::string& typed : cases) {
    auto back = decode(typed);
    ASSERT_TRUE(back) << typed << ": " << back.error().to_string();
    EXPECT_EQ(*back, key) << typed;
  }
}

TEST(RecoveryKey, WrongLengthsAreCounted) {
  std::string text = encode(random_key());
  std::string bare;
  // Drops the dashes, because the length in the message counts key characters without separators.
  std::copy_if(text.begin(), text.end(), std::back_inserter(bare), [](char c) { return c != '-'; });
  struct Case {
    std::string typed;
    std::string message;
  };
  const Case cases[] = {
      {bare.substr(0, 54), "that isn't a whole recovery key: it has 54 of its 55 characters"},
      {bare + "0", "that isn't a whole recovery key: it has 56 of its 55 characters"},
      {"", "that isn't a whole recovery key: it has 0 of its 55 characters"},
      {" - \n", "that isn't a whole recovery key: it has 0 of its 55 characters"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(RecoveryKey, AForeignCharacterIsRefusedBeforeCounting) {
  struct Case {
    std::string typed;
    std::string message;
  };
  // Most of these have the wrong length too, yet the message names the character. It is shown in
  // upper case, and as a whole character rather than a single byte.
  const Case cases[] = {
      {"ABU", "that isn't a recovery key: it has \"U\" in it"},
      {"abu", "that isn't a recovery key: it has \"U\" in it"},
      {encode(random_key()) + "*", "that isn't a recovery key: it has \"*\" in it"},
      {"12_34", "that isn't a recovery key: it has \"_\" in it"},
      {"\xC3\xA9", "that isn't a recovery key: it has \"\xC3\xA9\" in it"},
  };
  for (const Case& c : cases) {
    auto r = decode(c.typed);
    ASSERT_FALSE(r) << c.typed;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

TEST(RecoveryKey, ATypoIsCaughtByTheCheck) {
  store::Key key = random_key();
  const std::string text = encode(key);
  int caught = 0, positions = 0;
  // Leaves out the last character, whose low three bits are padding, so a change there can go
  // unnoticed. The other 64 positions less 10 dashes give the 54 counted below.
  for (size_t p = 0; p < text.size() - 1; ++p) {
    if (text[p] == '-') continue;
    ++positions;
    std::string typo = text;
    // Swaps in the next letter of the alphabet, so that the text stays valid and just the check
    // can object. "Z" has no next one and steps back to "Y".
    typo[p] = text[p] == 'Z' ? 'Y' : kAlphabet[kAlphabet.find(text[p]) + 1];
    auto r = decode(typo);
    if (!r) {
      EXPECT_EQ(r.error().to_string(),
                "that recovery key has a typo in it: check it against the one you saved");
      ++caught;
    } else {
      // Only a change that happens to give the same check can pass, and
      // then it gives another key.
      EXPECT_NE(*r, key);
    }
  }
  EXPECT_EQ(positions, 54);
  // Leaves room for one chance match, which a 16-bit check allows about once in 65536 changes to
  // the key.
  EXPECT_GE(caught, 53);
}

TEST(RecoveryKey, TheLastCharactersPaddingBitsAreIgnored) {
  store::Key key = random_key();
  std::string text = encode(key);
  size_t last = kAlphabet.find(text.back());
  ASSERT_EQ(last % 8, 0u);  // three zero bits of padding
  // For a last character of value 16, this tries 17 to 23, which share its two upper bits and so
  // carry the same check.
  for (size_t low = 1; low < 8; ++low) {
    std::string changed = text;
    changed.back() = kAlphabet[last + low];
    EXPECT_EQ(decode(changed).value(), key) << changed;
  }
}

TEST(RecoveryKey, FileText) {
  // The key text is put in as given, without being checked: this one is far too short to decode.
  // Each line ends in "\r\n", the last one included.
  EXPECT_EQ(
      file_text("AAAAA-BBBBB", "acme/team/work on AWS S3"),
      "Fernhold recovery key\r\n"
      "\r\n"
      "AAAAA-BBBBB\r\n"
      "\r\n"
      "Vault: acme/team/work on AWS S3\r\n"
      "\r\n"
      "With it, a computer can join this vault, and the passphrase can be changed, when the\r\n"
      "passphrase is forgotten. Anyone who has it and the storage credentials can read every\r\n"
      "file in the vault: keep it somewhere safe, not only on the computers that sync.\r\n");
}

}  // namespace
}  // namespace fernhold::account::recovery
