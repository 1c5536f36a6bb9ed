#include "store/crypto.h"

#include <sodium.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "store/format.h"
#include "util/blake3.h"
#include "util/hex.h"
#include "util/random.h"

namespace fernhold::store {
namespace {

using util::Bytes;
using util::ByteView;

// libsodium picks its fastest code paths in sodium_init; opening may run
// before anything has drawn a random number.
void sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) util::fatal("the OS random number generator is available");
}

// Seals in place: `buf` holds the plaintext at kEnvelopeHeader and has room
// for the tag at its end.
void seal_in_place(const Key& key, ByteView aad, std::span<uint8_t> buf) {
  buf[0] = format::kEnvelopeVersion;
  util::random_bytes(buf.subspan(1, format::kNonceSize));
  sodium_ready();
  uint8_t* text = buf.data() + format::kEnvelopeHeader;
  size_t len = buf.size() - format::kEnvelopeOverhead;
  unsigned long long tag_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(text, text + len, &tag_len, text, len,
                                                          aad.data(), aad.size(), nullptr,
                                                          buf.data() + 1, key.data()) != 0) {
    util::fatal("encrypting to memory");
  }
}

// Contexts are costly to set up; each thread keeps one of each.
struct ZstdFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* compressor() {
  thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}

// One-shot compression into the `capacity` bytes at `out`; the compressed
// size, or nothing when zstd failed.
std::optional<size_t> compress_to(uint8_t* out, size_t capacity, ByteView data) {
  ZSTD_CCtx* ctx = compressor();
  if (ctx == nullptr) return std::nullopt;
  size_t n = ZSTD_compressCCtx(ctx, out, capacity, data.data(), data.size(), format::kZstdLevel);
  if (ZSTD_isError(n)) return std::nullopt;
  return n;
}

// The same into `out` at `offset`, leaving room for the raw data and a tag
// behind it.
std::optional<size_t> compress_into(Bytes& out, size_t offset, ByteView data) {
  size_t bound = ZSTD_compressBound(data.size());
  out.resize(offset + std::max(bound, data.size()) + format::kTagSize);
  return compress_to(out.data() + offset, bound, data);
}

std::string too_large(size_t cap) {
  return fmt::format("decompresses to more than the limit of {} bytes", cap);
}

// Decompresses a stream of zstd frames to its end, giving up as soon as the
// output would pass `cap` bytes: what the stream holds comes from the vault,
// and a few bytes of it can claim or inflate to any size.
util::Result<Bytes> decompress(ByteView in, size_t cap) {
  thread_local std::unique_ptr<ZSTD_DCtx, ZstdFree> holder(ZSTD_createDCtx());
  ZSTD_DCtx* ctx = holder.get();
  if (ctx == nullptr)
    return util::fail(util::Error(ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  ZSTD_DCtx_reset(ctx, ZSTD_reset_session_only);

  // Output goes into `out`; when it is full it joins `parts` and a new one
  // twice the size so far follows, so that nothing is copied while output
  // grows and a stream cut off at the cap has taken no more than the cap.
  std::vector<Bytes> parts;
  Bytes out;
  size_t total = 0;  // in `parts`
  unsigned long long declared = ZSTD_getFrameContentSize(in.data(), in.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // The first frame alone would pass the cap: refused before anything is
    // allocated. Below it, one spare byte lets the frame finish in a single
    // call.
    if (declared > cap) return util::fail(util::Error(too_large(cap)));
    // The declared size is believed only as far as the input can make it: a
    // zstd block takes at least four bytes and makes at most 128 KiB, so a
    // few bytes claiming hundreds of megabytes cost no more than they hold.
    constexpr size_t kMostPerInputByte = 32 * 1024;
    const size_t possible =
        in.size() > cap / kMostPerInputByte ? cap : in.size() * kMostPerInputByte;
    out.reserve(std::min<size_t>({declared + 1, cap, possible}));
  }
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t pending = 0;
  bool full = false;
  // A full buffer may hold back output, unless the last call said the frame
  // is done and flushed.
  while (src.pos < src.size || (full && pending != 0)) {
    if (out.size() == out.capacity() && total + out.size() < cap) {
      // Small records are not padded to a streaming buffer each: a buffer
      // is made only once the one before is full.
      if (!out.empty()) {
        total += out.size();
        parts.push_back(std::move(out));
        out = Bytes();
      }
      out.reserve(std::min(cap - total, std::max(total, ZSTD_DStreamOutSize())));
    }
    const size_t used = out.size();
    ZSTD_outBuffer dst;
    uint8_t probe;
    if (total + used == cap) {
      // At the cap: the stream may still end here, but any further byte of
      // output is an overrun.
      dst = {&probe, 1, 0};
    } else {
      out.resize(out.capacity());
      dst = {out.data() + used, out.size() - used, 0};
    }
    pending = ZSTD_decompressStream(ctx, &dst, &src);
    if (ZSTD_isError(pending)) return util::fail(util::Error(ZSTD_getErrorName(pending)));
    if (dst.dst == &probe) {
      if (dst.pos > 0) return util::fail(util::Error(too_large(cap)));
      full = false;
      continue;
    }
    full = dst.pos == dst.size;
    out.resize(used + dst.pos);
  }
  if (pending != 0) return util::fail(util::Error("incomplete frame"));
  if (parts.empty()) return out;
  Bytes whole;
  whole.reserve(total + out.size());
  for (const Bytes& part : parts)
    whole.insert(whole.end(), part.begin(), part.end());
  whole.insert(whole.end(), out.begin(), out.end());
  return whole;
}

}  // namespace

std::string ChunkId::to_hex() const {
  return util::to_hex(bytes);
}

util::Result<ChunkId> ChunkId::from_hex(std::string_view text) {
  ChunkId id;
  if (auto r = util::from_hex_into(text, id.bytes); !r) return util::fail(std::move(r.error()));
  return id;
}

Bytes seal(const Key& key, ByteView aad, ByteView plaintext) {
  Bytes buf(plaintext.size() + format::kEnvelopeOverhead);
  std::copy(plaintext.begin(), plaintext.end(), buf.begin() + format::kEnvelopeHeader);
  seal_in_place(key, aad, buf);
  return buf;
}

Result<Bytes> open(const Key& key, ByteView aad, ByteView sealed) {
  if (sealed.size() < format::kEnvelopeOverhead || sealed[0] != format::kEnvelopeVersion) {
    return fail(Error::corrupt("sealed object is truncated or of an unknown version"));
  }
  sodium_ready();
  size_t len = sealed.size() - format::kEnvelopeOverhead;
  const uint8_t* text = sealed.data() + format::kEnvelopeHeader;
  Bytes out(len);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, text, len,
                                                          text + len, aad.data(), aad.size(),
                                                          sealed.data() + 1, key.data()) != 0) {
    return fail(Error::corrupt("authentication failed: wrong key, or the object was altered"));
  }
  return out;
}

Keys::Keys(const Key& master)
    : id_key_(util::blake3::derive_key(format::kIdKeyContext, master)),
      chunk_key_(util::blake3::derive_key(format::kChunkKeyContext, master)),
      meta_key_(util::blake3::derive_key(format::kMetaKeyContext, master)) {}

Keys::~Keys() {
  sodium_memzero(id_key_.data(), id_key_.size());
  sodium_memzero(chunk_key_.data(), chunk_key_.size());
  sodium_memzero(meta_key_.data(), meta_key_.size());
}

ChunkId Keys::chunk_id(ByteView data) const {
  return ChunkId{util::blake3::keyed_hash(id_key_, data)};
}

Bytes Keys::seal_meta(std::string_view aad, ByteView record) const {
  Bytes buf;
  auto n = compress_into(buf, format::kEnvelopeHeader, record);
  if (!n) util::fatal("compressing to memory");
  buf.resize(format::kEnvelopeOverhead + *n);
  seal_in_place(meta_key_, util::as_bytes(aad), buf);
  return buf;
}

Result<Bytes> Keys::open_meta(std::string_view aad, ByteView sealed) const {
  auto plain = open(meta_key_, util::as_bytes(aad), sealed);
  if (!plain) return plain;
  auto record = decompress(*plain, format::kMaxRecordSize);
  if (!record) return fail(Error::corrupt(fmt::format("{}: {}", aad, record.error())));
  return std::move(*record);
}

Result<std::span<const uint8_t>> Keys::open_meta_in_place(std::string_view aad,
                                                          Bytes& sealed) const {
  if (sealed.size() < format::kEnvelopeOverhead || sealed[0] != format::kEnvelopeVersion) {
    return fail(Error::corrupt("sealed object is truncated or of an unknown version"));
  }
  sodium_ready();
  const size_t len = sealed.size() - format::kEnvelopeOverhead;
  uint8_t* text = sealed.data() + format::kEnvelopeHeader;
  // The tag is checked before anything is decrypted.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
          text, nullptr, text, len, text + len, reinterpret_cast<const uint8_t*>(aad.data()),
          aad.size(), sealed.data() + 1, meta_key_.data()) != 0) {
    return fail(Error::corrupt("authentication failed: wrong key, or the object was altered"));
  }
  return std::span<const uint8_t>(text, len);
}

struct Inflater::Context {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { ZSTD_freeDCtx(dctx); }
};

Inflater::Inflater(std::span<const uint8_t> compressed, size_t cap)
    : ctx_(std::make_unique<Context>()), in_(compressed), buf_(ZSTD_DStreamOutSize()), cap_(cap) {
  if (!ctx_->dctx) failure_ = ZSTD_getErrorString(ZSTD_error_memory_allocation);
}

Inflater::~Inflater() = default;

Inflater::int_type Inflater::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!failure_) {
    if (in_pos_ == in_.size() && !full_) {
      if (pending_ != 0) failure_ = "incomplete frame";
      break;
    }
    ZSTD_inBuffer src{in_.data(), in_.size(), in_pos_};
    ZSTD_outBuffer dst{buf_.data(), buf_.size(), 0};
    pending_ = ZSTD_decompressStream(ctx_->dctx, &dst, &src);
    in_pos_ = src.pos;
    if (ZSTD_isError(pending_)) {
      failure_ = ZSTD_getErrorName(pending_);
      break;
    }
    full_ = dst.pos == dst.size;
    total_ += dst.pos;
    if (total_ > cap_) {
      failure_ = too_large(cap_);
      break;
    }
    if (dst.pos > 0) {
      setg(buf_.data(), buf_.data(), buf_.data() + dst.pos);
      return traits_type::to_int_type(*gptr());
    }
  }
  return traits_type::eof();
}

Bytes Keys::seal_chunk(const ChunkId& id, ByteView data) const {
  Bytes buf;
  seal_chunk_to(buf, id, data);
  return buf;
}

void Keys::seal_chunk_to(Bytes& out, const ChunkId& id, ByteView data) const {
  // Compressed output goes to a scratch buffer kept per thread, so that
  // sealing a chunk allocates nothing and clears nothing it then discards.
  thread_local Bytes scratch;
  size_t len = data.size();
  size_t bound = ZSTD_compressBound(len);
  if (scratch.size() < bound) scratch.resize(bound);
  auto n = compress_to(scratch.data(), bound, data);
  // Compression must save more than len/32 bytes to be worth a decompression
  // on every read.
  bool packed = n && *n < len - len / 32;
  ByteView body = packed ? ByteView(scratch.data(), *n) : data;

  size_t start = out.size();
  out.resize(start + format::kEnvelopeHeader + 1);
  out.back() = packed ? format::kChunkZstd : format::kChunkRaw;
  out.insert(out.end(), body.begin(), body.end());
  out.resize(out.size() + format::kTagSize);
  seal_in_place(chunk_key_, id.bytes, std::span(out).subspan(start));
}

Result<Bytes> Keys::open_chunk(const ChunkId& id, ByteView sealed) const {
  auto plain = open(chunk_key_, id.bytes, sealed);
  if (!plain) return plain;
  if (plain->empty() ||
      (plain->front() != format::kChunkRaw && plain->front() != format::kChunkZstd)) {
    return fail(Error::corrupt(fmt::format("chunk {}: unknown envelope", id)));
  }
  Bytes content;
  if (plain->front() == format::kChunkZstd) {
    auto unpacked = decompress(ByteView(*plain).subspan(1), format::kMaxChunkSize);
    if (!unpacked) return fail(Error::corrupt(fmt::format("chunk {}: {}", id, unpacked.error())));
    content = std::move(*unpacked);
  } else {
    plain->erase(plain->begin());
    content = std::move(*plain);
  }
  if (chunk_id(content) != id) {
    return fail(Error::corrupt(fmt::format("chunk {}: content does not match its id", id)));
  }
  return content;
}

}  // namespace fernhold::store
