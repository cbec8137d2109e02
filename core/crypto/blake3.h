#pragma once
// BLAKE3: plain, keyed and derive-key modes, one-shot and incremental.
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3 {
 public:
  Blake3();                                         // plain hash
  static Blake3 keyed(ByteView key32);              // key must be 32 bytes
  static Blake3 derive_key(std::string_view context);
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&);  // copies the state: lets a caller read a prefix digest and go on

  void update(ByteView data);
  Blake3Digest finish() const;
  // Extendable output of any length.
  void finish(MutableByteView out) const;
  void reset();

 private:
  struct Impl;
  explicit Blake3(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

Blake3Digest blake3(ByteView data);
Blake3Digest blake3_keyed(ByteView key32, ByteView data);
Blake3Digest blake3_derive_key(std::string_view context, ByteView material);

}  // namespace velkrin::crypto
