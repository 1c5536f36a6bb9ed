/*
 * Packs the vault links of synced folders into one sealed text, and unpacks such a text on the
 * receiving side. To send, create gathers each folder's location and keys, writes them as JSON and
 * seals that under a fresh code. To receive, open finds the hex, unseals it with the typed code
 * and parses the JSON; join then connects one folder at a time. Both directions pass the code
 * through normalize and use the same label, so changing either on one side alone makes the texts
 * unreadable on the other.
 */
#include "account/setup.h"

#include <sodium.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdint>

#include "account/connect.h"
#include "account/secrets.h"
#include "account/storage.h"
#include "account/typed.h"
#include "engine/config.h"
#include "engine/state/state.h"
#include "store/wrap.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/random.h"
#include "util/utf8.h"

namespace fernhold::account::setup {

namespace {

// Associated data of every setup text, the same on every computer.
constexpr std::string_view kLabel = "fernhold-setup-1";
static_assert(kLabel.size() == 16);

// Exactly 32 symbols, so five bits pick one. I, L and O are left out because normalize reads them
// as 1, 1 and 0; a code containing them would not survive that step.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Twelve symbols of five bits take 60 bits, which still fits the 64-bit word in new_code; a
// thirteenth would need 65.
constexpr int kCodeChars = 12;
constexpr int kCodeGroup = 4;

// Uses sodium_memzero because a compiler may drop a plain memset on memory that is about to be
// freed. The string keeps its length and then holds zero bytes.
void wipe(std::string& s) {
  sodium_memzero(s.data(), s.size());
}

// The last component of a path as text; the whole path when it has none.
std::string name_of(const std::filesystem::path& folder) {
  std::string_view text = folder.native();
  // Trailing slashes would leave an empty last component: "/srv/notes//" is cut to "/srv/notes"
  // and yields "notes". A lone "/" is kept, so it ends up in the whole-path fallback below.
  while (text.size() > 1 && text.ends_with('/'))
    text.remove_suffix(1);
  size_t slash = text.rfind('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") last = folder.native();
  return util::lossy_utf8(last);
}

// Draws 64 random bits and spends the low 60, five per symbol from the lowest up. The hyphens only
// help reading and typing; they are not part of the secret.
std::string new_code() {
  std::array<uint8_t, 8> bytes;
  util::random_bytes(bytes);
  uint64_t y = 0;
  // Builds the word with bytes[0] in the lowest eight bits, whatever the byte order of the
  // machine.
  for (int i = 7; i >= 0; --i)
    y = (y << 8) | bytes[static_cast<size_t>(i)];
  std::string code;
  for (int i = 0; i < kCodeChars; ++i) {
    // True at i = 4 and i = 8, which gives three groups of four without a leading or trailing
    // hyphen.
    if (i > 0 && i % kCodeGroup == 0) code += '-';
    // Since 32 divides the range evenly, the mask favours no symbol. The largest shift is 55, for
    // the last one.
    code += kCodeAlphabet[(y >> (5 * i)) & 31];
  }
  return code;
}

// Stops at the first field that cannot be read and returns its message. The master key is taken as
// plain text here; join is where its hex digits are decoded.
util::json::Result<FolderSetup> folder_from_json(const util::json::Value& v) {
  auto obj = util::json::Object::of(v, "folder");
  if (!obj) return std::unexpected(obj.error());
  FolderSetup f;
  // The pairs hold pointers into f, so the loop fills f itself although it copies each pair.
  for (auto [key, field] :
       {std::pair{"name", &f.name}, std::pair{"path", &f.path}, std::pair{"location", &f.location},
        std::pair{"master_key", &f.master_key}}) {
    auto s = obj->str(key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto id = obj->nullable_str("access_key_id");
  if (!id) return std::unexpected(id.error());
  f.access_key_id = std::move(*id);
  auto secret = obj->nullable_str("secret_access_key");
  if (!secret) return std::unexpected(secret.error());
  f.secret_access_key = std::move(*secret);
  return f;
}

// Reads one connected folder; none when it has no vault link.
Result<std::optional<FolderSetup>> gather(const std::filesystem::path& folder, const Host& host) {
  std::filesystem::path db = state_path(folder, host);
  auto state = engine::State::open(db);
  if (!state) return fail(from_db(state.error()));
  auto location = state->meta("repo_location");
  if (!location) return fail(from_db(location.error()));
  // A folder without a vault is no error, and create passes over it. Leaving here also spares such
  // a folder the keyring request that loading its secrets would make.
  if (!*location) return std::nullopt;
  auto secrets = Secrets::load(secrets_path(folder, host), host);
  if (!secrets) return fail(std::move(secrets.error()));
  // Decoding the saved key and encoding it again below checks its digits and gives lowercase hex
  // even if the file held capitals.
  auto key = secrets->key();
  if (!key) return fail(std::move(key.error()));

  FolderSetup f;
  f.name = name_of(folder);
  f.path = util::lossy_utf8(folder.native());
  f.location = std::move(**location);
  // s3 answers only when both parts are saved, so the two optionals are set together or not at
  // all.
  if (auto s3 = secrets->s3()) {
    f.access_key_id = s3->access_key_id;
    f.secret_access_key = s3->secret_access_key;
  }
  f.master_key = util::to_hex(key->bytes());
  return f;
}

}  // namespace

FolderSetup::~FolderSetup() {
  wipe(master_key);
  if (secret_access_key) wipe(*secret_access_key);
}

// The returned text holds the keys in the clear, so the caller has to wipe it after use, as create
// does.
std::string Bundle::to_json() const {
  util::json::Writer w;
  w.begin_object();
  w.key("from").string(from);
  w.key("folders").begin_array();
  for (const FolderSetup& f : folders) {
    w.begin_object();
    w.key("name").string(f.name);
    w.key("path").string(f.path);
    w.key("location").string(f.location);
    w.key("access_key_id").nullable_string(f.access_key_id);
    w.key("secret_access_key").nullable_string(f.secret_access_key);
    w.key("master_key").string(f.master_key);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

Result<Bundle> Bundle::from_json(std::string_view text) {
  auto doc = util::json::parse(text);
  // The parser's message quotes what it read last: part of a secret.
  if (!doc) return fail(Error("the setup text's settings are not valid JSON"));
  auto obj = util::json::Object::of(*doc, "setup");
  if (!obj) return fail(Error(obj.error()));
  Bundle b;
  auto from = obj->str("from");
  if (!from) return fail(Error(from.error()));
  b.from = std::move(*from);
  auto folders = obj->array<FolderSetup>("folders", folder_from_json);
  if (!folders) return fail(Error(folders.error()));
  b.folders = std::move(*folders);
  return b;
}

Result<SetupText> create(const std::vector<std::filesystem::path>& folders, const Host& host) {
  Bundle bundle;
  for (const auto& folder : folders) {
    auto f = gather(folder, host);
    if (!f) return fail(std::move(f.error()));
    if (*f) bundle.folders.push_back(std::move(**f));
  }
  // Checked before the code is drawn and the key derivation is paid for.
  if (bundle.folders.empty()) return fail(Error("no folder here syncs with a vault yet"));
  bundle.from = computer_name(host);

  std::string code = new_code();
  std::string json = bundle.to_json();
  // The seal is made from the normalized code, not the displayed one: K7QM-2X9D-4TRA counts as
  // K7QM2X9D4TRA, the same bytes open derives from however the user types it.
  util::Bytes sealed = store::seal_with_secret(util::as_bytes(normalize(code)),
                                               util::as_bytes(kLabel), util::as_bytes(json));
  wipe(json);
  return SetupText{fmt::format("{}{}", kMarker, util::to_hex(sealed)), std::move(code)};
}

std::string normalize(std::string_view code) {
  std::string out;
  // Hyphens and white space are already gone and letters already capitals when the callback runs,
  // so testing I, L and O is enough: "k7qm-2xol" becomes "K7QM2X01".
  each_typed_char(code, [&](char32_t cp, std::string_view raw) {
    if (cp == 'I' || cp == 'L') cp = '1';
    if (cp == 'O') cp = '0';
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // A stray byte becomes U+FFFD, so that two of them cannot join into
      // one character once the white space between them is gone.
      out += util::lossy_utf8(raw);
    }
    return true;
  });
  return out;
}

Result<util::Bytes> sealed_of(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  // White space goes before the search, so a marker or hex run broken across lines is still found
  // whole. Stepping by character rather than by byte also catches white space outside ASCII.
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = util::front_char(text.substr(i));
    if (!util::is_white_space(cp)) compact.append(text.substr(i, len));
    i += len;
  }
  // Whatever stands before the first marker is ignored, which lets a whole file with introductory
  // words be pasted.
  size_t at = compact.find(kMarker);
  if (at == std::string::npos) {
    return fail(
        Error("that isn't a Fernhold setup text: copy all of it, from FERNHOLD-SETUP-1 on"));
  }
  std::string_view rest = std::string_view(compact).substr(at + kMarker.size());
  size_t digits = 0;
  // The cast matters because isxdigit is undefined for negative values, which bytes of non-ASCII
  // text can be where char is signed.
  while (digits < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[digits])))
    ++digits;
  auto sealed = util::from_hex(rest.substr(0, digits));
  if (!sealed) {
    return fail(Error(sealed.error())
                    .context("the setup text is cut short or changed: copy all of it again"));
  }
  return std::move(*sealed);
}

Result<Bundle> open(std::string_view text, std::string_view code) {
  auto sealed = sealed_of(text);
  if (!sealed) return fail(std::move(sealed.error()));
  auto plain =
      store::open_with_secret(util::as_bytes(normalize(code)), util::as_bytes(kLabel), *sealed);
  if (!plain) {
    if (plain.error().is(store::Error::Kind::WrongPassphrase)) {
      return fail(
          Error("that code doesn't open this setup text: check it, or make a new one on the other "
                "computer"));
    }
    return fail(from_store(plain.error()));
  }
  auto bundle = Bundle::from_json(util::as_text(*plain));
  // The bundle owns its strings, so the buffer can go now. Wiping before the result is tested
  // covers the failing path too.
  sodium_memzero(plain->data(), plain->size());
  if (!bundle) return fail(std::move(bundle.error()).context("the setup text is damaged"));
  return bundle;
}

Result<std::string> FolderSetup::join(const std::filesystem::path& target,
                                      const std::optional<std::string>& device_name,
                                      const Host& host) const {
  std::error_code ec;
  // A target that already exists as a directory sets no error, so joining into an existing folder
  // gets past this step.
  std::filesystem::create_directories(target, ec);
  if (ec) return fail(Error::from_code(ec).context(fmt::format("creating {}", target.string())));
  std::optional<store::S3Credentials> s3;
  // A lone half of the pair is not passed on; the storage then gets no credentials.
  if (access_key_id && secret_access_key)
    s3 = store::S3Credentials{*access_key_id, *secret_access_key};
  store::Key key{};
  if (auto r = util::from_hex_into(master_key, key); !r) {
    return fail(Error(r.error()).context("the setup text is damaged"));
  }
  store::MasterKey held(key);
  sodium_memzero(key.data(), key.size());
  // Unlock::key keeps only the address of the key, so held has to stay alive until this call
  // returns.
  return connect_with(target, Storage{location, std::move(s3)}, Unlock::key(held.bytes()),
                      device_name, host);
}

}  // namespace fernhold::account::setup
