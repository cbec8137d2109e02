/*
 * Keeps a running tally per device and answers admit() from it. The first operation of a device
 * makes tally_of() read the stream's log once; after that admit() adds what it lets through, so
 * the log is not read again until reset() drops the tallies. The first refusal since a reset is
 * also queued for take_refusals(), and reset() leaves that queue as it is.
 */
#include "companion/sync/writer_bound.h"

#include <utility>

namespace velkrin::companion::sync {

WriterBound::WriterBound(WriterLimits limits, std::string exempt_device)
    : limits_(limits), exempt_(std::move(exempt_device)) {}

WriterBound::Tally& WriterBound::tally_of(const Stream& stream, const std::string& device) {
  auto [it, made] = tallies_.try_emplace(device);
  if (!made) return it->second;
  Tally& tally = it->second;
  if (const auto log = stream.logs.find(device); log != stream.logs.end()) {
    for (const Op& op : log->second) {
      if (op.is_void()) continue;
      tally.records.insert(op.r);
      tally.bytes += op_size_estimate(op);
    }
  }
  return tally;
}

bool WriterBound::admit(const Stream& stream, const Op& op) {
  if (op.d == exempt_) return true;
  Tally& tally = tally_of(stream, op.d);
  const bool new_record = !tally.records.contains(op.r);
  const std::size_t size = op_size_estimate(op);
  const bool over_records = new_record && tally.records.size() >= limits_.records;
  // The first test keeps the subtraction from wrapping: limits_.bytes - size is reached only when
  // size fits the limit.
  const bool over_bytes = size > limits_.bytes || tally.bytes > limits_.bytes - size;
  if (over_records || over_bytes) {
    if (told_.insert(op.d).second) refused_.try_emplace(op.d, Refusal{op.d, tally.records.size(), tally.bytes});
    return false;
  }
  if (new_record) tally.records.insert(op.r);
  tally.bytes += size;
  return true;
}

void WriterBound::reset() {
  tallies_.clear();
  told_.clear();
}

std::vector<WriterBound::Refusal> WriterBound::take_refusals() {
  std::vector<Refusal> out;
  for (auto& [device, refusal] : refused_) out.push_back(std::move(refusal));
  refused_.clear();
  return out;
}

}  // namespace velkrin::companion::sync
