/*
 * Turns the three sync messages into CBOR bodies and back. Encoding writes each map and array head
 * with its count first, then the entries. Decoding goes from decode_sync_message to decode_body,
 * which picks the expected fields by frame type and reads nested values through small callables
 * that fill the message being built. Errors are returned as values, and some gain context on the
 * way out, such as the namespace or the position of the operation.
 */
#include "companion/sync/sync_messages.h"

#include <fmt/format.h>

#include "companion/sync/op_cbor.h"

namespace velkrin::companion::sync {

std::uint8_t sync_frame_type(const SyncMessage& message) {
  // Relies on the order of the variant: SyncOps has index 1 and gives 0xA1. Reordering the
  // alternatives would change the type sent, while decode_body would still go by the constants.
  return static_cast<std::uint8_t>(kSyncHelloFrame + message.index());
}

void encode_summary(const StreamsSummary& summary, cbor::Encoder& out) {
  out.map(summary.size());
  for (const auto& [ns, counts] : summary) {
    out.text(ns).array(counts.size());
    for (const auto& [device, count] : counts) out.array(2).text(device).uint(count);
  }
}

Bytes encode_sync_message(const SyncMessage& message) {
  cbor::Encoder out;
  // The number given to map() must match the keys written after it, or the reader would take the
  // wrong number of items.
  if (const auto* hello = std::get_if<SyncHello>(&message)) {
    out.map(3).key("v").uint(hello->v).key("dev").text(hello->dev).key("streams");
    encode_summary(hello->streams, out);
  } else if (const auto* ops = std::get_if<SyncOps>(&message)) {
    out.map(3).key("s").text(ops->s).key("b").uint(ops->b).key("ops").array(ops->ops.size());
    for (const auto& op : ops->ops) encode_op(op, out);
  } else {
    // Reached by elimination: a fourth alternative in the variant would also land here and make
    // std::get throw.
    const auto& summary = std::get<SyncSummary>(message);
    out.map(2).key("b").uint(summary.b).key("streams");
    encode_summary(summary.streams, out);
  }
  return out.take();
}

namespace {

// [device, count, ...]: further items are skipped (a later version may add some).
cbor::Status read_pair(cbor::Decoder& in, DeviceCounts& counts) {
  std::string device;
  std::uint64_t count = 0;
  std::size_t items = 0;
  auto st = cbor::read_array(in, [&](cbor::Decoder& d) -> cbor::Status {
    // Serves as the position now and as the total after the walk, so it is counted for skipped
    // items too.
    const std::size_t index = items++;
    if (index == 0) {
      auto v = read_text_only(d, "device");
      if (!v) return std::unexpected(v.error());
      device = std::move(*v);
      return {};
    }
    if (index == 1) {
      auto v = d.read_uint();
      if (!v) return std::unexpected(v.error());
      count = *v;
      return {};
    }
    // The item must still be consumed, or the next read would start in the middle of it.
    return d.skip();
  });
  if (!st) return st;
  // Checked only after the walk, since the length may not be known before: ["a"] ends with one
  // item and is refused.
  if (items < 2) return cbor::fail(fmt::format("a summary pair has {} items", items));
  // A device listed twice keeps its last count, even if that is the lower one.
  counts.insert_or_assign(std::move(device), count);
  return {};
}

}  // namespace

cbor::Result<StreamsSummary> decode_summary(cbor::Decoder& in) {
  StreamsSummary summary;
  auto walked = walk_text_map(in, "namespace", [&](std::string ns, cbor::Decoder& d) -> cbor::Status {
    DeviceCounts counts;
    auto st = cbor::read_array(d, [&](cbor::Decoder& e) { return read_pair(e, counts); });
    if (!st) return cbor::fail(fmt::format("namespace \"{}\": {}", ns, st.error().what));
    // A namespace given twice: the later entry replaces the earlier.
    summary.insert_or_assign(std::move(ns), std::move(counts));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return summary;
}

namespace {

// Field readers for read_map, each bound to its target.
struct SummaryInto {
  StreamsSummary& out;
  cbor::Status operator()(cbor::Decoder& d) const {
    auto v = decode_summary(d);
    if (!v) return std::unexpected(v.error());
    // Assigned only after the whole summary was read, so a failure leaves the target as it was.
    out = std::move(*v);
    return {};
  }
};

struct OpsInto {
  std::vector<Op>& out;
  cbor::Status operator()(cbor::Decoder& d) const {
    return cbor::read_array(d, [this](cbor::Decoder& e) -> cbor::Status {
      auto op = decode_op(e);
      // Operations are appended one by one to a list that starts empty, so its size is the
      // zero-based position of the failing one: after one good operation the text says "operation
      // 1".
      if (!op) return cbor::fail(fmt::format("operation {}: {}", out.size(), op.error().what));
      out.push_back(std::move(*op));
      return {};
    });
  }
};

cbor::Result<SyncMessage> decode_body(std::uint8_t frame_type, cbor::Decoder& d) {
  switch (frame_type) {
    case kSyncHelloFrame: {
      SyncHello m;
      SummaryInto streams{m.streams};
      auto st = cbor::read_map(d, {cbor::required("v", m.v), cbor::required("dev", m.dev),
                                   cbor::optional_with("streams", streams)});
      if (!st) return std::unexpected(st.error());
      return m;
    }
    case kSyncOpsFrame: {
      SyncOps m;
      OpsInto ops{m.ops};
      // Unlike streams in the other two messages, ops must be present; a batch without operations
      // still needs an empty array.
      auto st = cbor::read_map(d, {cbor::required("s", m.s), cbor::required("b", m.b), cbor::required_with("ops", ops)});
      if (!st) return std::unexpected(st.error());
      return m;
    }
    case kSyncSummaryFrame: {
      SyncSummary m;
      SummaryInto streams{m.streams};
      auto st = cbor::read_map(d, {cbor::required("b", m.b), cbor::optional_with("streams", streams)});
      if (!st) return std::unexpected(st.error());
      return m;
    }
    default:
      return cbor::fail(fmt::format("frame type 0x{:02X} is not a sync message", frame_type));
  }
}

}  // namespace

cbor::Result<SyncMessage> decode_sync_message(std::uint8_t frame_type, ByteView body) {
  cbor::Decoder d(body);
  auto message = decode_body(frame_type, d);
  if (!message) return message;
  // Only meaningful after a successful decode: a1616207 is a complete summary, and one more byte
  // after it makes the body invalid.
  if (d.remaining() != 0) return cbor::fail("trailing bytes after the message");
  return message;
}

}  // namespace velkrin::companion::sync
