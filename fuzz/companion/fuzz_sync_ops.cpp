// The sync message and operation decoders over arbitrary bytes. The first
// byte picks the frame type (0xA0 + byte % 4, so one in four is not a sync
// message at all). Whatever decodes must encode and decode back to the same
// value, and applying the decoded operations must neither crash nor leave an
// early operation beyond the pending bounds.
#include <cstddef>
#include <cstdint>

#include "companion/sync/apply.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/notes.h"
#include "companion/sync/op_cbor.h"
#include "companion/sync/sync_messages.h"

namespace {

using namespace velkrin;
using namespace velkrin::companion::sync;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void single_op(ByteView input) {
  cbor::Decoder d(input);
  auto op = decode_op(d);
  if (!op) return;
  cbor::Encoder e;
  encode_op(*op, e);
  cbor::Decoder again(e.data());
  auto back = decode_op(again);
  check(back && *back == *op && again.remaining() == 0);
}

void apply_all(const SyncOps& ops) {
  Streams streams;
  for (const auto& op : ops.ops) apply_op(streams[ops.s], op);
  for (const auto& [ns, stream] : streams) {
    check(stream.pending_count <= kMaxPendingOps && stream.pending_bytes <= kMaxPendingBytes);
  }
  (void)note_items(streams);
  (void)clip_items(streams);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  single_op(body);
  const auto type = static_cast<std::uint8_t>(kSyncHelloFrame + data[0] % 4);
  auto message = decode_sync_message(type, body);
  if (!message) return 0;
  check(type <= kSyncSummaryFrame && sync_frame_type(*message) == type);
  const Bytes encoded = encode_sync_message(*message);
  auto back = decode_sync_message(type, encoded);
  check(back && *back == *message);
  if (const auto* ops = std::get_if<SyncOps>(&*message)) apply_all(*ops);
  return 0;
}
