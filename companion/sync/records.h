#pragma once
// The replicated store of notes and clipboard history: a replica holds one
// stream per namespace, each stream the current records and, per writing
// device, the log of every operation applied so far.
//
// Every container that the store serialises or summarises is ordered by its
// key; texts compare byte-wise as unsigned bytes (std::string's own order), so
// iteration order is the same on every replica.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "companion/sync/cow.h"
#include "core/text/utf8.h"

namespace velkrin::companion::sync {

// The namespaces in use.
inline constexpr std::string_view kClipNamespace = "clip";
inline constexpr std::string_view kNoteNamespace = "note";

// The name of one operation: wall time, counter, writing device. The member
// order is the one total order of stamps, so the defaulted comparison is
// `stamp_order` (the device texts compare as unsigned bytes, a prefix first).
struct Stamp {
  std::uint64_t wall = 0;
  std::uint32_t counter = 0;
  std::string device;

  auto operator<=>(const Stamp&) const = default;
  bool operator==(const Stamp&) const = default;
};

std::strong_ordering stamp_order(const Stamp& a, const Stamp& b);

// The value of one field: null, flag, integer, text or list of texts.
using TextList = std::vector<std::string>;
using FieldValue = std::variant<std::monostate, bool, std::int64_t, std::string, TextList>;
using Fields = std::map<std::string, FieldValue>;

// One operation, with the one-letter names it travels under.
struct Op {
  std::string d;      // writing device
  std::uint64_t n = 0;  // sequence number in d's log, from 1
  std::uint64_t w = 0;  // wall time of the stamp, ms
  std::uint32_t c = 0;  // counter of the stamp
  std::string r;      // record id
  Fields f;           // the fields written
  std::optional<std::vector<Stamp>> p;  // body heads the writer had seen; absent differs from empty
  std::optional<bool> x;                // void marker; false means the same as absent

  bool is_void() const { return x.value_or(false); }
  Stamp stamp() const { return Stamp{w, c, d}; }
  bool operator==(const Op&) const = default;
};

struct Stamped {
  Stamp t;
  FieldValue v;
  bool operator==(const Stamped&) const = default;
};

struct BodyVersion {
  std::string text;
  Stamp t;
  std::vector<Stamp> p;
  bool operator==(const BodyVersion&) const = default;
};

struct Record {
  std::string id;
  std::map<std::string, Stamped> fields;      // every field but "body"
  std::vector<BodyVersion> versions;          // heads and their direct parents, ascending stamps
  std::set<Stamp> superseded;                 // stamps named as a parent by some version
  std::optional<std::vector<Stamp>> deleted_seen;  // heads the winning deletion had seen
  bool operator==(const Record&) const = default;
};

// One device's log: element k is the operation with n = k + 1. A logged
// operation never changes (compaction puts a new one in its place), so copies
// of a log share their operations.
class OpLog {
  using Held = std::vector<std::shared_ptr<const Op>>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Op;
    using difference_type = std::ptrdiff_t;
    using pointer = const Op*;
    using reference = const Op&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    bool operator==(const const_iterator&) const = default;

   private:
    friend class OpLog;
    explicit const_iterator(Held::const_iterator at) : at_(at) {}
    Held::const_iterator at_;
  };
  using value_type = Op;
  using iterator = const_iterator;
  using reverse_iterator = std::reverse_iterator<const_iterator>;
  using const_reverse_iterator = reverse_iterator;

  std::size_t size() const { return ops_.size(); }
  bool empty() const { return ops_.empty(); }
  const Op& operator[](std::size_t k) const { return *ops_[k]; }
  const Op& back() const { return *ops_.back(); }
  const_iterator begin() const { return const_iterator(ops_.begin()); }
  const_iterator end() const { return const_iterator(ops_.end()); }
  reverse_iterator rbegin() const { return reverse_iterator(end()); }
  reverse_iterator rend() const { return reverse_iterator(begin()); }

  void reserve(std::size_t n) { ops_.reserve(n); }
  void push_back(Op op) { ops_.push_back(std::make_shared<const Op>(std::move(op))); }
  // Puts op in place of element k; copies of the log keep the old one.
  void replace(std::size_t k, Op op) { ops_[k] = std::make_shared<const Op>(std::move(op)); }

  friend bool operator==(const OpLog& a, const OpLog& b) {
    return a.size() == b.size() && std::equal(a.ops_.begin(), a.ops_.end(), b.ops_.begin(),
                                               [](const auto& x, const auto& y) { return x == y || *x == *y; });
  }

 private:
  Held ops_;
};

// Operations of one device that wait for an earlier sequence number.
using PendingOps = std::map<std::string, std::map<std::uint64_t, Op>>;

// Records and logs are shared with the store's snapshots (cow.h): a change
// goes through Cow::write(), OpLog::push_back() or OpLog::replace().
using Records = std::map<std::string, Cow<Record>>;
using OpLogs = std::map<std::string, OpLog>;

struct Stream {
  Records records;
  OpLogs logs;
  // In memory only; never stored. Bounded: see apply.h.
  PendingOps pending;
  std::size_t pending_count = 0;
  std::size_t pending_bytes = 0;  // estimated size of the waiting operations
  bool operator==(const Stream&) const = default;
};

using Streams = std::map<std::string, Stream>;

// The hybrid clock local stamps come from.
struct Clock {
  std::uint64_t wall = 0;  // ms since the Unix epoch
  std::uint32_t counter = 0;
  bool operator==(const Clock&) const = default;
};

struct Replica {
  std::string device;  // the d of every local operation
  Streams streams;
  Clock clock;
  bool operator==(const Replica&) const = default;
};

// The field names this program writes.
namespace field {
inline constexpr std::string_view kBody = "body";
inline constexpr std::string_view kDeleted = "deleted";
inline constexpr std::string_view kKind = "kind";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kHtml = "html";
inline constexpr std::string_view kTitle = "title";
inline constexpr std::string_view kThumb = "thumb";
inline constexpr std::string_view kImg = "img";
inline constexpr std::string_view kWidth = "w";
inline constexpr std::string_view kHeight = "h";
inline constexpr std::string_view kUsed = "used";
inline constexpr std::string_view kSrc = "src";
inline constexpr std::string_view kFrom = "from";
inline constexpr std::string_view kVia = "via";
inline constexpr std::string_view kPinned = "pinned";
inline constexpr std::string_view kPruned = "pruned";
inline constexpr std::string_view kCreated = "created";
inline constexpr std::string_view kColor = "color";
inline constexpr std::string_view kTags = "tags";
}  // namespace field

// The record's field when it exists (never "body").
const Stamped* find_field(const Record& record, std::string_view name);
// True when the field holds the flag true.
bool field_is_true(const Record& record, std::string_view name);
// A copy of the field's value when it holds a text.
std::optional<std::string> text_field(const std::map<std::string, Stamped>& fields, std::string_view name);
// The field's value when it holds an integer.
std::optional<std::int64_t> integer_field(const std::map<std::string, Stamped>& fields, std::string_view name);

// The whole text when it fits the limit, else the longest prefix within the
// limit that ends at a character boundary (possibly empty).
using text::cut_utf8;

// Equal entry by entry.
bool text_lists_equal(const TextList& a, const TextList& b);

}  // namespace velkrin::companion::sync
