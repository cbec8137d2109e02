// Feeds arbitrary bytes to the frame reader and the core message decoder.
//
// The first input byte picks the mode. Raw mode hands the rest to the record
// reader as it is (record lengths, short records, failed tags). Sealed mode
// treats the rest as plaintext: the next byte sets a record size, and the
// plaintext is sealed into records of that size with the reader's key, so the
// frame header checks and body decoders see the fuzzer's bytes.
#include <cstddef>
#include <cstdint>

#include "core/wire/core_message.h"
#include "core/wire/frame.h"
#include "core/wire/memory_stream.h"
#include "core/wire/record.h"

using namespace velkrin;
using namespace velkrin::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const Bytes key(32, 0x5C);
  const bool sealed = data[0] & 1;
  const std::size_t max_read = 1 + (data[0] >> 1);  // also vary the read sizes
  ByteView rest(data + 1, size - 1);

  Bytes wire;
  if (sealed) {
    const std::size_t piece = 1 + static_cast<std::size_t>(rest[0]) * 97;  // 1 .. 24736
    rest = rest.subspan(1);
    CipherState cs(key);
    RawBuffer out;
    for (std::size_t at = 0; at < rest.size(); at += piece) {
      const ByteView part = rest.subspan(at, std::min(piece, rest.size() - at));
      (void)seal_records(cs, std::span<const ByteView>(&part, 1), out);
    }
    wire.assign(out.data(), out.data() + out.size());
  } else {
    wire.assign(rest.begin(), rest.end());
  }

  RecordReader reader(std::make_unique<MemoryStream>(std::move(wire), max_read), key);
  for (int i = 0; i < 10000; ++i) {
    auto frame = read_frame(reader);
    if (!frame) break;
    auto msg = decode_core_message(*frame);
    if (msg && std::holds_alternative<Ping>(*msg)) (void)encode_pong(std::get<Ping>(*msg).n);
  }
  return 0;
}
