#pragma once
// What one writing device's operations may take of a stream: how many
// records they write and how many bytes the operations hold in the store.
// An operation past either bound is taken as a void one (apply.h,
// MergeGate), so it keeps its sequence number and nothing of the device
// stalls; the phone keeps its own copy, the store and the other phones do
// not get it.
//
// The tallies are worked out from the stream's log the first time a device
// is met and then kept up as operations are admitted; reset() after the log
// was rewritten (compaction). Operations of the exempt device (the PC's own,
// made by its user) are never refused.
//
// Not thread-safe: held and used under the lock of the replica it counts.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "companion/sync/apply.h"
#include "companion/sync/records.h"

namespace velkrin::companion::sync {

struct WriterLimits {
  std::size_t records = 0;
  std::size_t bytes = 0;  // by op_size_estimate, void operations not counted
};

// A phone's notes: 100,000 notes made a store of half a gigabyte.
inline constexpr WriterLimits kPhoneNoteLimits{10'000, std::size_t{64} << 20};

class WriterBound final : public MergeGate {
 public:
  WriterBound(WriterLimits limits, std::string exempt_device);

  bool admit(const Stream& stream, const Op& op) override;
  const WriterLimits& limits() const { return limits_; }

  // Forgets the tallies (worked out again from the log) and which devices
  // were told.
  void reset();

  struct Refusal {
    std::string device;
    std::size_t records = 0;  // what the device holds
    std::size_t bytes = 0;
  };
  // The devices refused an operation since the last call and not given
  // before (since the last reset), each once: for a log line, not one a batch.
  std::vector<Refusal> take_refusals();

 private:
  struct Tally {
    std::set<std::string> records;
    std::size_t bytes = 0;
  };
  Tally& tally_of(const Stream& stream, const std::string& device);

  WriterLimits limits_;
  std::string exempt_;
  std::map<std::string, Tally> tallies_;
  std::map<std::string, Refusal> refused_;  // not yet taken
  std::set<std::string> told_;
};

}  // namespace velkrin::companion::sync
