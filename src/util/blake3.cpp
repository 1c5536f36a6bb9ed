/*
 * Wraps the BLAKE3 C library. A hasher is initialised in one of three modes, takes input through
 * any number of update calls, and is read by finalize, which leaves the state as it was. The free
 * functions run that sequence over a single buffer with a temporary hasher.
 */
#include "util/blake3.h"

namespace fernhold::util::blake3 {

Hasher::Hasher() { blake3_hasher_init(&state_); }

Hasher Hasher::keyed(const Key& key) {
  // The default constructor has already set up plain hashing; the keyed initialisation replaces it
  // before any input arrives.
  Hasher h;
  blake3_hasher_init_keyed(&h.state_, key.data());
  return h;
}

Hasher Hasher::derive_key(std::string_view context) {
  Hasher h;
  blake3_hasher_init_derive_key_raw(&h.state_, context.data(), context.size());
  return h;
}

Hasher& Hasher::update(std::span<const uint8_t> data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Hasher& Hasher::update(std::string_view data) {
  blake3_hasher_update(&state_, data.data(), data.size());
  return *this;
}

Digest Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(&state_, d.data(), d.size());
  return d;
}

void Hasher::finalize(std::span<uint8_t> out) const {
  blake3_hasher_finalize(&state_, out.data(), out.size());
}

Digest hash(std::span<const uint8_t> data) { return Hasher().update(data).finalize(); }

Digest keyed_hash(const Key& key, std::span<const uint8_t> data) {
  return Hasher::keyed(key).update(data).finalize();
}

Digest derive_key(std::string_view context, std::span<const uint8_t> material) {
  return Hasher::derive_key(context).update(material).finalize();
}

}  // namespace fernhold::util::blake3
