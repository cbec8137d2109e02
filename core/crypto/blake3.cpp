/*
 * Wraps the BLAKE3 C library's hasher behind a pointer, which keeps its header out of the class's
 * users. Construction fixes the mode, update feeds input, and finish reads the output without
 * changing the state, so hashing can go on afterwards. The one-shot functions take the same path.
 */
#include "core/crypto/blake3.h"

#include <blake3.h>

#include <cstdlib>
#include <string>

namespace velkrin::crypto {

struct Blake3::Impl {
  blake3_hasher hasher;
};

Blake3::Blake3() : impl_(std::make_unique<Impl>()) { blake3_hasher_init(&impl_->hasher); }

Blake3::Blake3(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Blake3 Blake3::keyed(ByteView key32) {
  if (key32.size() != BLAKE3_KEY_LEN) std::abort();
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_keyed(&impl->hasher, key32.data());
  return Blake3(std::move(impl));
}

Blake3 Blake3::derive_key(std::string_view context) {
  auto impl = std::make_unique<Impl>();
  blake3_hasher_init_derive_key_raw(&impl->hasher, context.data(), context.size());
  return Blake3(std::move(impl));
}

Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;
// Impl is plain data, so this duplicates the whole hashing state. The source must not have been
// moved from, as its impl_ would be null.
Blake3::Blake3(const Blake3& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}

void Blake3::update(ByteView data) { blake3_hasher_update(&impl_->hasher, data.data(), data.size()); }

Blake3Digest Blake3::finish() const {
  Blake3Digest out{};
  blake3_hasher_finalize(&impl_->hasher, out.data(), out.size());
  return out;
}

void Blake3::finish(MutableByteView out) const { blake3_hasher_finalize(&impl_->hasher, out.data(), out.size()); }

// Drops the input but keeps the mode, so a keyed hasher still has its key.
void Blake3::reset() { blake3_hasher_reset(&impl_->hasher); }

Blake3Digest blake3(ByteView data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

Blake3Digest blake3_keyed(ByteView key32, ByteView data) {
  auto h = Blake3::keyed(key32);
  h.update(data);
  return h.finish();
}

Blake3Digest blake3_derive_key(std::string_view context, ByteView material) {
  auto h = Blake3::derive_key(context);
  h.update(material);
  return h.finish();
}

}  // namespace velkrin::crypto
