// Writes the seed corpora of the fuzz targets: small, real examples made by
// our own writers where the format is ours, and short texts in the form the
// outside program (git, an S3 server, the AWS tools) prints otherwise.
// Usage: fuzz_seeds <corpus folder>; each target's seeds go to its own
// subfolder, named by content.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/recovery.h"
#include "account/setup.h"
#include "app/native/settings.h"
#include "engine/state/state.h"
#include "store/crypto.h"
#include "store/layout.h"
#include "store/model.h"
#include "store/pack.h"
#include "store/repo.h"
#include "store/wrap.h"
#include "support.h"
#include "util/blake3.h"
#include "util/hex.h"
#include "vault_image.h"

namespace {

using namespace fernhold;
namespace fs = std::filesystem;
using fuzz::vault_image::Mode;

fs::path corpus;

void seed(std::string_view target, std::string_view content) {
  auto digest = util::blake3::hash(util::as_bytes(content));
  std::string name = util::to_hex(digest).substr(0, 16);
  fuzz::write_file(corpus / target / name, content);
}

std::string with_byte(uint8_t b, std::string_view rest) {
  std::string out(1, static_cast<char>(b));
  out += rest;
  return out;
}

const std::string kDevice = "5f1c2a7e9b3d4c6f8a0e1b2c3d4e5f60";
const std::string kOther = "a0b1c2d3e4f5061728394a5b6c7d8e9f";
const std::string kPackName = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";

store::ChunkId id_of(std::string_view content) {
  return fuzz::test_keys().chunk_id(util::as_bytes(content));
}

std::string hash_hex(std::string_view content) {
  return util::to_hex(util::blake3::hash(util::as_bytes(content)));
}

store::FileVersion version(std::string path, const std::vector<std::string>& chunks, int64_t at) {
  store::FileVersion v;
  v.path = std::move(path);
  std::string whole;
  for (const auto& c : chunks) {
    whole += c;
    v.chunks.push_back(id_of(c));
  }
  v.size = whole.size();
  v.modified_ns = at * 1'000'000;
  v.hash = hash_hex(whole);
  v.at_ms = at;
  v.vv = {{kDevice, 1}};
  v.author = kDevice;
  return v;
}

// ---- the vault's records ----

void records() {
  const std::vector<std::string> chunks = {"hello, ", "world\n"};
  store::FileVersion a = version("src/main.cpp", chunks, 1700000000000);
  a.git = store::GitTag{"", "main", "3b18e512dba79e4c8300dd08aeb37f8e728b8dad", std::nullopt};
  store::FileVersion b = version("notes/todo.md", {"- ship it\n"}, 1700000001000);
  store::FileVersion gone = version("old.txt", {}, 1700000002000);
  gone.deleted = true;
  gone.vv = {{kDevice, 2}, {kOther, 5}};

  store::JournalSegment seg{kDevice, 1, {a, b, gone}, {}, {}};
  seg.repos.push_back({"", "main", "3b18e512dba79e4c8300dd08aeb37f8e728b8dad", 1700000000500});
  seg.replaced.push_back({b, 1700000003000, kOther, false});
  store::Checkpoint cp{kDevice, 3, {{1, a}, {2, b}}, seg.repos, seg.replaced};
  store::DeviceInfo dev{"laptop", "linux", 1690000000000, 1700000000000};
  store::VaultSettings settings{45};
  store::IndexSegment index{kPackName, 4096, {{id_of("x"), 0, 68}, {id_of("y"), 68, 90}}, 17};

  seed("records", with_byte(0, a.to_json()));
  seed("records", with_byte(1, seg.to_json()));
  seed("records", with_byte(2, cp.to_json()));
  seed("records", with_byte(3, dev.to_json()));
  seed("records", with_byte(4, settings.to_json()));
  seed("records", with_byte(5, index.to_json()));
  seed("records", with_byte(6, a.git->to_json()));
  // A segment written without authors and vectors.
  seed("records",
       with_byte(7, R"({"device":"d","seq":2,"files":[{"path":"a","size":0,)"
                    R"("modified_ns":0,"hash":"","chunks":[],"deleted":true,"at_ms":5}]})"));

  // The same records as the state database keeps parts of them.
  seed("state_values", with_byte(0, engine::vv_json(gone.vv)));
  seed("state_values", with_byte(1, *engine::git_json(a.git)));
  seed("state_values", with_byte(2, std::string(32, '\x5a')));
  seed("state_values", with_byte(3, std::string(64, '\x07')));

  // A table of contents.
  seed("pack_toc", store::pack::entries_to_json(index.entries));
  seed("pack_toc", "[]");
}

// ---- envelopes ----

void envelopes() {
  const store::Keys& keys = fuzz::test_keys();
  // What a metadata envelope holds: a record's compressed stream.
  const std::string aad = "journal/d/00000000000000000001";
  std::string record = store::VaultSettings{30}.to_json();
  auto plain = store::open(keys.meta_key(), util::as_bytes(aad),
                           keys.seal_meta(aad, util::as_bytes(record)));
  seed("envelope", util::as_text(*plain));
  // What a chunk envelope holds: raw, and compressed where that pays.
  std::string text(600, 'a');
  for (std::string_view content : {std::string_view("raw chunk bytes"), std::string_view(text)}) {
    store::ChunkId id = keys.chunk_id(util::as_bytes(content));
    auto inner =
        store::open(keys.chunk_key(), id.bytes, keys.seal_chunk(id, util::as_bytes(content)));
    seed("envelope", util::as_text(*inner));
  }
}

// ---- keys and the description ----

void keys_and_config() {
  const store::Key master = fuzz::test_master();
  const std::string repo_id = "0123456789abcdef0123456789abcdef";
  // Cheap parameters, as the target unwraps them.
  uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto kek = store::kek(util::as_bytes("passphrase"), salt, 8, 1, 1);
  store::WrappedKey cheap{"argon2id",
                          8,
                          1,
                          1,
                          util::to_hex(salt),
                          util::to_hex(store::seal(*kek, util::as_bytes(repo_id), master))};
  seed("key_file", cheap.to_json());
  store::WrappedKey too_much = cheap;
  too_much.m_kib = 4 * 1024 * 1024;
  seed("key_file", too_much.to_json());

  store::Config config{1, repo_id, 1024 * 1024, 4 * 1024 * 1024, 8 * 1024 * 1024, 1700000000000};
  seed("vault_config", config.to_json());
}

// ---- what outside programs say ----

void outside() {
  seed("s3_xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>bucket</Name><Prefix>vault/journal/</Prefix><KeyCount>3</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated><NextContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</NextContinuationToken><Contents><Key>vault/journal/5f1c/00000000000000000003</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><ETag>"d41d8cd98f00b204e9800998ecf8427e"</ETag><Size>120</Size><StorageClass>STANDARD</StorageClass></Contents><Contents><Key>vault/journal/5f1c/00000000000000000003.checkpoint</Key><Size>80</Size></Contents><Contents><Key>vault/gc/condemned/0a1b2c3d4e5f60718293a4b5c6d7e8f9</Key></Contents><Contents><Key>vault/devices/5f1c.json</Key></Contents></ListBucketResult>)");
  seed("s3_xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult><Name>bucket</Name><Prefix></Prefix><Delimiter>/</Delimiter><IsTruncated>false</IsTruncated><CommonPrefixes><Prefix>notes/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>work/</Prefix></CommonPrefixes></ListBucketResult>)");
  seed("s3_xml", R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message><Key>config.json</Key><RequestId>4442587FB7D0A2F9</RequestId></Error>)");

  seed("aws_credentials",
       "work\n[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\n"
       "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n\n"
       "[work]\r\naws_access_key_id=AKIAI44QH8DHBEXAMPLE\r\n"
       "aws_secret_access_key=je7MtGbClwBF/2Zp9Utk/h3yCo8nvbEXAMPLEKEY\r\n"
       "aws_session_token = token\r\n# a comment\n; another\n");

  seed("gitignore", std::string("\x00", 1) +
                        "# build output\nbuild/\n*.o\n!keep.o\n/dist\n"
                        "**/node_modules\ndocs/**/*.pdf\n\\#notes\n[Tt]emp?/\nfoo/**/bar\n"
                        "\\!important\ntrailing\\ \n" +
                        std::string("\0", 1) +
                        "build/\nsrc/a.o\nkeep.o\ndist\nx/dist\nweb/node_modules/\ndocs/a/b/c.pdf\n"
                        "#notes\nTemp1/\nfoo/x/y/bar\n!important\ntrailing \n");
  seed("gitignore", std::string("\x01", 1) + "*.LOG\nCache/\n" + std::string("\0", 1) +
                        "server.log\ncache/\nsub/Cache/\n");

  seed("git_output",
       std::string("\x00", 1) +
           std::string("100644 blob e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\tREADME.md\0"
                       "120000 blob 2d8b4c6a0e1f3a5b7c9d0e2f4a6b8c0d1e3f5a7b\tlink\0"
                       "160000 commit 3b18e512dba79e4c8300dd08aeb37f8e728b8dad\tsub\0"
                       "100755 blob 8ab686eafeb1f44702738c8b0f24f2567c36da6d\tbin/run\tme\0",
                       216));
  seed("git_output", std::string("\x01", 1) +
                         std::string(":100644 100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 "
                                     "8ab686eafeb1f44702738c8b0f24f2567c36da6d M\0src/a.c\0"
                                     ":000000 120000 0000000000000000000000000000000000000000 "
                                     "2d8b4c6a0e1f3a5b7c9d0e2f4a6b8c0d1e3f5a7b A\0link\0",
                                     202));
  seed("git_output", std::string("\x02", 1) +
                         "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n"
                         "8ab686eafeb1f44702738c8b0f24f2567c36da6d\r\n");
  seed("git_output", std::string("\x03", 1) + "  fatal: not a git repository\n");

  const std::string nul("\0", 1);
  seed("git_refs", "\x00ref: refs/heads/main\n" + nul +
                       "3b18e512dba79e4c8300dd08aeb37f8e728b8dad\n" + nul +
                       "# pack-refs with: peeled fully-peeled sorted\n"
                       "8ab686eafeb1f44702738c8b0f24f2567c36da6d refs/heads/dev\n" +
                       nul + "refs/heads/dev");
  seed("git_refs", "\x07gitdir: gitdir\n" + nul + "ref: refs/heads/dev\n" + nul + nul +
                       "8ab686eafeb1f44702738c8b0f24f2567c36da6d refs/heads/dev\n" + nul + ".\n" +
                       nul + "HEAD");
  seed("git_refs",
       "\x00"
       "3b18e512dba79e4c8300dd08aeb37f8e728b8dad\n" +
           nul + nul + nul);
}

// ---- accounts and the application ----

void accounts_and_app() {
  std::string key_text = account::recovery::encode(fuzz::test_master());
  seed("recovery_key", key_text);
  std::string typed;
  for (char c : key_text)
    typed += c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  seed("recovery_key", typed);

  account::setup::Bundle bundle;
  bundle.from = "laptop";
  account::setup::FolderSetup s3;
  s3.name = "work";
  s3.path = "/home/me/work";
  s3.location = "s3://bucket/vault?endpoint=http://127.0.0.1:9000&region=us-east-1";
  s3.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  s3.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  s3.master_key = util::to_hex(fuzz::test_master());
  account::setup::FolderSetup disk = s3;
  disk.name = "notes";
  disk.path = "/home/me/notes";
  disk.location = "/media/usb/vault";
  disk.access_key_id.reset();
  disk.secret_access_key.reset();
  bundle.folders = {s3, disk};
  seed("setup_text", with_byte(1, bundle.to_json()));
  seed("setup_text",
       with_byte(0, "Here it is:\nFERNHOLD-SETUP-1:0a1b2c3d4e5f\n60718293a4b5c6d7\ne8f9 0011"));
  seed("setup_text", with_byte(0, "FERNHOLD-SETUP-1:0a1b2c"));
  seed("setup_text", with_byte(2, "k7q2-lo1i-zz9x"));

  app::Config config;
  config.folders = {{"/home/me/work", false}, {"/home/me/notes/../notes/./sub/", true}};
  config.start_at_login = false;
  seed("app_settings", config.text());
  seed("app_settings", app::Config{}.text());

  seed("update_manifest", R"({
  "version": "v1.4.0-beta.2+build.7",
  "url": "https://fernhold.app/downloads/Fernhold_1.4.0_linux-x86_64.tar.gz",
  "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "size": 31457280,
  "notes": "Faster restores.",
  "published": "2024-05-01T12:00:00Z",
  "signature": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
})");
  seed("update_manifest",
       R"({"version":"2.0.0","url":"http://127.0.0.1:8080/a.tar.gz","sha256":"","size":0})");
}

// ---- a whole vault ----

void vault() {
  using fuzz::vault_image::Object;
  const std::vector<std::string> chunks = {"hello, ", "world\n", std::string(700, 'z'),
                                           "- ship it\n"};
  const std::string pack_key = *store::layout::pack_key(kPackName);
  const std::string payload = fuzz::vault_image::pack_payload(chunks);
  auto pack = fuzz::vault_image::build_pack(pack_key, payload);

  store::FileVersion a = version("src/main.cpp", {chunks[0], chunks[1]}, 1700000000000);
  store::FileVersion b = version("docs/big.txt", {chunks[2]}, 1700000001000);
  store::FileVersion c = version("notes/todo.md", {chunks[3]}, 1700000002000);
  store::FileVersion old = version("notes/todo.md", {chunks[0]}, 1699000000000);
  store::FileVersion gone = version("old.txt", {}, 1700000003000);
  gone.deleted = true;
  c.vv = {{kDevice, 2}};
  store::JournalSegment seg{
      kDevice, 1, {a, b, c, gone}, {}, {{old, 1700000002000, kDevice, false}}};
  store::IndexSegment index{kPackName, pack.bytes.size(), pack.entries, 1700000000000};

  std::string image;
  auto add = [&](Mode mode, std::string key, std::string payload_text) {
    fuzz::vault_image::append(image, Object{mode, std::move(key), std::move(payload_text)});
  };
  add(Mode::Record, store::layout::device_key(kDevice),
      store::DeviceInfo{"laptop", "linux", 1690000000000, 1700000000000}.to_json());
  add(Mode::Record, std::string(store::layout::kSettings), store::VaultSettings{30}.to_json());
  add(Mode::Record, store::layout::journal_key(kDevice, 1), seg.to_json());
  add(Mode::Record, store::layout::index_key(kDevice, 1), index.to_json());
  add(Mode::Pack, pack_key, payload);
  add(Mode::Raw, store::layout::condemned_key("ffeeddccbbaa99887766554433221100"), "");
  seed("vault", image);

  // A device with a checkpoint and a later segment.
  std::string second;
  std::swap(image, second);
  store::Checkpoint cp{kOther, 2, {{1, a}, {2, c}}, {}, {}};
  store::JournalSegment later{kOther, 3, {b}, {}, {}};
  add(Mode::Record, store::layout::checkpoint_key(kOther, 2), cp.to_json());
  add(Mode::Record, store::layout::journal_key(kOther, 3), later.to_json());
  add(Mode::Record, store::layout::index_key(kOther, 1), index.to_json());
  add(Mode::Pack, pack_key, payload);
  seed("vault", image);

  // Versions whose paths lead out of the restore target.
  image.clear();
  store::FileVersion up = version("../escape.txt", {chunks[0]}, 1700000000000);
  store::FileVersion through = version("src/../../escape.txt", {chunks[1]}, 1700000000000);
  store::JournalSegment hostile{kDevice, 1, {up, through, a}, {}, {}};
  add(Mode::Record, store::layout::journal_key(kDevice, 1), hostile.to_json());
  add(Mode::Record, store::layout::index_key(kDevice, 1), index.to_json());
  add(Mode::Pack, pack_key, payload);
  seed("vault", image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  corpus = argv[1];
  records();
  envelopes();
  keys_and_config();
  outside();
  accounts_and_app();
  vault();
  return 0;
}
