#pragma once
// Who may hold a place on a port that strangers can reach: connections that
// have not yet proved anything (no preamble and first handshake message, no
// finished TLS and request header) are counted per address and in total; when
// a count is full the oldest of them gives way to the newcomer, so that a
// phone's fresh connection always gets in, and an address that opens many
// connections a second has the surplus refused at once.
//
// Connections from an address where a paired phone proved itself lately are
// reserved: they have places of their own, never given to strangers, and a
// stranger's newcomer only ever makes another stranger's connection give way.
//
// Neither class locks: each belongs to one thread or sits behind its owner's
// lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velkrin::host {

// The address part of "a.b.c.d:port" or "[v6]:port"; anything else as it is.
std::string address_of(std::string_view peer);

// New connections per address: a bucket of `burst` tokens that refills at
// `per_second`; a connection takes one, and without one it is refused.
class ConnectionRate {
 public:
  using Clock = std::chrono::steady_clock;
  ConnectionRate(double per_second, double burst) : per_second_(per_second), burst_(burst) {}

  bool allow(const std::string& address, Clock::time_point now);
  // Addresses with a bucket that is not full (tests).
  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at{};
  };
  double per_second_;
  double burst_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point pruned_{};
};

// Unproven connections by age. Ids must rise with the order of arrival.
class UnprovenSet {
 public:
  using Id = std::uint64_t;

  // reserved: from a paired phone's address (counted apart from strangers').
  void add(Id id, const std::string& address, bool reserved = false);
  // No longer counted (proved itself, gave way or ended); false when absent.
  bool remove(Id id);
  bool contains(Id id) const { return by_age_.contains(id); }
  std::size_t size() const { return by_age_.size(); }
  std::size_t strangers() const { return by_age_.size() - reserved_; }
  std::size_t reserved() const { return reserved_; }
  std::size_t count(const std::string& address) const;
  std::optional<Id> oldest() const;
  std::optional<Id> oldest_of(const std::string& address) const;
  // Of the strangers' (or of the reserved) connections, the oldest of the
  // address that holds the most (of those that hold equally many, the one
  // whose oldest is oldest).
  std::optional<Id> oldest_of_largest(bool reserved = false) const;

 private:
  struct Entry {
    std::string address;
    bool reserved = false;
  };
  std::map<Id, Entry> by_age_;
  std::unordered_map<std::string, std::set<Id>> by_address_;
  // The same, by kind: the largest is looked for among one kind only.
  std::unordered_map<std::string, std::set<Id>> strangers_by_address_;
  std::unordered_map<std::string, std::set<Id>> reserved_by_address_;
  std::size_t reserved_ = 0;
};

// A phone's fresh connection gives way only after max_unproven newer ones
// have arrived; the per-address rate bounds how fast that can be, so both
// together set how long it has to prove itself under a flood.
struct AdmissionLimits {
  std::size_t max_unproven = 512;  // of strangers' connections
  std::size_t max_unproven_per_address = 32;
  // Reserved connections (from paired phones' addresses), beside the strangers'.
  std::size_t max_reserved = 64;
  double new_per_second_per_address = 10;
  double new_burst_per_address = 20;
};

// The unproven connections that must give way before `address` may add one
// more within the limits: the oldest of that address when it is at its cap,
// then, while the total of its kind is full, the oldest of the address of its
// kind that holds the most. An address with one connection among many that
// hold several keeps it however fast the others arrive, and a stranger's
// newcomer never makes a reserved connection give way. Changes nothing.
std::optional<UnprovenSet::Id> first_to_give_way(const UnprovenSet& set, const std::string& address,
                                                 const AdmissionLimits& limits, bool reserved = false);

}  // namespace velkrin::host
