/*
 * Derives keys from secrets with Argon2id and uses them to seal and open data. wrap and unwrap go
 * through a record that names its own salt and parameters, while seal_with_secret and
 * open_with_secret store only the salt and rely on the built-in parameters. Derived keys are wiped
 * right after their one use, before the outcome is looked at. The two functions that take a raw
 * key skip the derivation.
 */
#include "store/wrap.h"

#include <argon2.h>
#include <sodium.h>

#include <limits>
#include <tuple>

#include "platform/memory.h"
#include "store/format.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::store {
namespace {

using util::Bytes;
using util::ByteView;

// Argon2's memory comes straight from the kernel, so that a record naming
// more memory than the machine has fails to allocate (a `Corrupt` error)
// instead of aborting the process or being promised by an allocator that
// reserves lazily.
int allocate(uint8_t** memory, size_t bytes) {
  void* p = platform::map_memory(bytes);
  if (!p) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void release(uint8_t* memory, size_t bytes) {
  platform::unmap_memory(memory, bytes);
}

Result<Key> argon2_failure(int code) {
  return fail(Error::corrupt(argon2_error_message(code)));
}

// Used when sealing, where the caller has no error to receive: a failed derivation is fatal here.
// Opening calls kek directly and returns the error.
Key builtin_kek(ByteView secret, ByteView salt) {
  auto key = kek(secret, salt, format::kArgonMemoryKib, format::kArgonPasses, format::kArgonLanes);
  if (!key) util::fatal("valid parameters");
  return *key;
}

// A plain memset on a buffer about to go out of use may be optimised away; sodium_memzero is made
// not to be.
void wipe(Key& key) {
  sodium_memzero(key.data(), key.size());
}

}  // namespace

Result<Key> kek(ByteView secret, ByteView salt, uint32_t m_kib, uint32_t t, uint32_t p) {
  // Argon2 takes 32-bit lengths. Without these checks the casts below would cut a secret of 2^32 +
  // 8 bytes down to its first 8.
  constexpr size_t kMaxLength = std::numeric_limits<uint32_t>::max();
  if (secret.size() > kMaxLength) return argon2_failure(ARGON2_PWD_TOO_LONG);
  if (salt.size() > kMaxLength) return argon2_failure(ARGON2_SALT_TOO_LONG);
  Key out;
  // Zeroing leaves Argon2's optional secret and associated data unset, so the key depends only on
  // the arguments of this function.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = out.size();
  // Argon2 takes non-const pointers but, without its clearing flags, only reads.
  ctx.pwd = const_cast<uint8_t*>(secret.data());
  ctx.pwdlen = static_cast<uint32_t>(secret.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = t;
  ctx.m_cost = m_kib;
  ctx.lanes = p;
  // Lanes are computed one after another: the result is the same and no
  // unnamed threads are started on a record's say-so.
  ctx.threads = 1;
  // The version is part of the derivation: with another one the same secret gives a different key,
  // and existing envelopes no longer open.
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = allocate;
  ctx.free_cbk = release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (int rc = argon2_ctx(&ctx, Argon2_id); rc != ARGON2_OK) {
    wipe(out);
    return argon2_failure(rc);
  }
  return out;
}

// The record keeps the parameters used, so unwrap can still open it after the built-in ones
// change, as long as they stay within the format's maxima.
WrappedKey WrappedKey::wrap(const Key& master, ByteView passphrase, ByteView aad) {
  uint8_t salt[format::kSaltSize];
  util::random_bytes(salt);
  Key key = builtin_kek(passphrase, salt);
  Bytes sealed = seal(key, aad, master);
  wipe(key);
  return WrappedKey{std::string(format::kKdfName), format::kArgonMemoryKib, format::kArgonPasses,
                    format::kArgonLanes,           util::to_hex(salt),      util::to_hex(sealed)};
}

Result<Key> WrappedKey::unwrap(ByteView passphrase, ByteView aad) const {
  if (kdf != format::kKdfName) {
    return fail(Error::corrupt(fmt::format("unknown key derivation {}", kdf)));
  }
  auto salt_bytes = util::from_hex(salt);
  if (!salt_bytes) return fail(Error::corrupt(salt_bytes.error().to_string()));
  auto sealed_bytes = util::from_hex(sealed);
  if (!sealed_bytes) return fail(Error::corrupt(sealed_bytes.error().to_string()));
  // Only upper limits are checked here; values that are too small, such as 0 passes, are refused
  // by Argon2 itself and come back as `Corrupt`.
  for (auto [what, value, most] : {std::tuple{"KiB of memory", m_kib, format::kMaxArgonMemoryKib},
                                   {"passes", t, format::kMaxArgonPasses},
                                   {"lanes", p, format::kMaxArgonLanes}}) {
    if (value > most) {
      return fail(Error::corrupt(fmt::format(
          "key derivation asks for {} {}, more than the {} allowed", value, what, most)));
    }
  }
  auto key = kek(passphrase, *salt_bytes, m_kib, t, p);
  if (!key) return fail(key.error());
  auto plain = open(*key, aad, *sealed_bytes);
  wipe(*key);
  // Any failure to open is reported this way, a damaged envelope or a different `aad` included.
  if (!plain) return fail(Error::wrong_passphrase());
  // Must come before the copy, which writes as many bytes as the envelope held into an array of
  // fixed size.
  if (plain->size() != Key().size()) {
    sodium_memzero(plain->data(), plain->size());
    return fail(Error::corrupt("master key has the wrong length"));
  }
  Key master;
  std::copy(plain->begin(), plain->end(), master.begin());
  sodium_memzero(plain->data(), plain->size());
  return master;
}

std::string WrappedKey::to_json() const {
  util::json::Writer w(/*pretty=*/true);
  w.begin_object()
      .key("kdf")
      .string(kdf)
      .key("m_kib")
      .u64(m_kib)
      .key("t")
      .u64(t)
      .key("p")
      .u64(p)
      .key("salt")
      .string(salt)
      .key("sealed")
      .string(sealed)
      .end_object();
  return w.take();
}

// Checks only that the fields are present and of the right type. The derivation's name, the hex
// and the limits are left to unwrap, so a record that reads well may still be refused there.
util::json::Result<WrappedKey> WrappedKey::from_json(std::string_view text) {
  auto v = util::json::parse(text);
  if (!v) return std::unexpected(v.error());
  auto o = util::json::Object::of(*v, "a wrapped key");
  if (!o) return std::unexpected(o.error());
  WrappedKey k;
  for (auto [key, target] : {std::pair{"kdf", &k.kdf}, {"salt", &k.salt}, {"sealed", &k.sealed}}) {
    auto value = o->str(key);
    if (!value) return std::unexpected(value.error());
    *target = std::move(*value);
  }
  for (auto [key, target] : {std::pair{"m_kib", &k.m_kib}, {"t", &k.t}, {"p", &k.p}}) {
    auto n = o->u32(key);
    if (!n) return std::unexpected(n.error());
    *target = *n;
  }
  return k;
}

// The output starts out as the salt, from which the key is derived, and the envelope is added
// behind it. Since no parameters are stored, changing the built-in ones makes earlier outputs
// unreadable.
Bytes seal_with_secret(ByteView secret, ByteView aad, ByteView plaintext) {
  Bytes out(format::kSaltSize);
  util::random_bytes(out);
  Key key = builtin_kek(secret, out);
  Bytes sealed = seal(key, aad, plaintext);
  wipe(key);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Bytes> open_with_secret(ByteView secret, ByteView aad, ByteView sealed) {
  // Keeps both cuts below within bounds. Exactly a salt's length passes and leaves an empty
  // envelope for open() to judge.
  if (sealed.size() < format::kSaltSize) return fail(Error::corrupt("too short"));
  auto key = kek(secret, sealed.first(format::kSaltSize), format::kArgonMemoryKib,
                 format::kArgonPasses, format::kArgonLanes);
  if (!key) return fail(key.error());
  auto plain = open(*key, aad, sealed.subspan(format::kSaltSize));
  wipe(*key);
  if (!plain) return fail(Error::wrong_passphrase());
  return plain;
}

Bytes seal_with_key(const Key& key, ByteView aad, ByteView plaintext) {
  return seal(key, aad, plaintext);
}

Result<Bytes> open_with_key(const Key& key, ByteView aad, ByteView sealed) {
  return open(key, aad, sealed);
}

}  // namespace fernhold::store
