/*
 * Turns a replica into one compact JSON text and builds a replica back from such a text. Writing
 * walks the nested structures in map order and appends straight to one output string, so equal
 * replicas give equal bytes. Reading first parses the whole text into a tree of nodes, then small
 * readers descend through it, each checking the node's kind before using its value. The first
 * failure ends the reading, and every level on the way out puts its own place in front of the
 * message. Waiting operations are not written, so a replica read back starts with none.
 */
#include "companion/sync/replica_json.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "core/text/utf8.h"

namespace velkrin::companion::sync {

// ---------------------------------------------------------------------------
// Writing

namespace {

// Holds a reference to the caller's string, which must outlive the writer. Commas are placed by
// whoever writes the list or object, so no method here adds a separator before or after its own
// output.
class Writer {
 public:
  // Appends to out, which the caller may have sized from an earlier text.
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view s) { out_.append(s); }
  void ch(char c) { out_.push_back(c); }

  template <typename I>
  void number(I v) {
    // The widest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so 24
    // are enough and to_chars cannot run out of room. That is why its error code is not looked at.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void string(std::string_view s) {
    // Remembers where this string starts, because a failed attempt has already written the opening
    // quote and perhaps some text. Going back to the mark removes just that and keeps everything
    // written earlier.
    const std::size_t mark = out_.size();
    if (escaped_valid(s)) return;
    // Not UTF-8 (no applied operation holds such text): written lossily.
    out_.resize(mark);
    // The result is ignored because this relies on utf8_lossy giving valid UTF-8. A false here
    // would leave the string without its closing quote and break the whole text.
    escaped_valid(text::utf8_lossy(s));
  }

  void key(std::string_view k) {
    string(k);
    ch(':');
  }

  void stamp(const Stamp& s) {
    ch('[');
    number(s.wall);
    ch(',');
    number(s.counter);
    ch(',');
    string(s.device);
    ch(']');
  }

  template <typename Range>
  void stamps(const Range& list) {
    ch('[');
    bool first = true;
    for (const auto& s : list) {
      if (!first) ch(',');
      first = false;
      stamp(s);
    }
    ch(']');
  }

  void value(const FieldValue& v) {
    if (std::holds_alternative<std::monostate>(v)) {
      raw("null");
    } else if (const auto* b = std::get_if<bool>(&v)) {
      raw(*b ? "true" : "false");
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      number(*i);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      string(*s);
    } else {
      const auto& list = std::get<TextList>(v);
      ch('[');
      for (std::size_t n = 0; n < list.size(); ++n) {
        if (n > 0) ch(',');
        string(list[n]);
      }
      ch(']');
    }
  }

  void op(const Op& o) {
    ch('{');
    key("d");
    string(o.d);
    raw(",\"n\":");
    number(o.n);
    raw(",\"w\":");
    number(o.w);
    raw(",\"c\":");
    number(o.c);
    raw(",\"r\":");
    string(o.r);
    raw(",\"f\":{");
    bool first = true;
    for (const auto& [name, v] : o.f) {
      if (!first) ch(',');
      first = false;
      key(name);
      value(v);
    }
    ch('}');
    // An absent p is left out while an empty one is written as [], and read_op keeps the two
    // apart. In the same way x is written even when false, so the operation compares equal after
    // it is read back.
    if (o.p) {
      raw(",\"p\":");
      stamps(*o.p);
    }
    if (o.x) raw(*o.x ? ",\"x\":true" : ",\"x\":false");
    ch('}');
  }

  void record(const Record& r) {
    ch('{');
    key("id");
    string(r.id);
    raw(",\"fields\":{");
    bool first = true;
    for (const auto& [name, f] : r.fields) {
      if (!first) ch(',');
      first = false;
      key(name);
      raw("{\"v\":");
      value(f.v);
      raw(",\"t\":");
      stamp(f.t);
      ch('}');
    }
    ch('}');
    // Left out when there is no value, but written as [] when the list exists and is empty, so
    // read_record can restore either state.
    if (r.deleted_seen) {
      raw(",\"deleted_seen\":");
      stamps(*r.deleted_seen);
    }
    raw(",\"versions\":[");
    for (std::size_t n = 0; n < r.versions.size(); ++n) {
      if (n > 0) ch(',');
      const auto& v = r.versions[n];
      raw("{\"t\":");
      stamp(v.t);
      raw(",\"text\":");
      string(v.text);
      raw(",\"p\":");
      stamps(v.p);
      ch('}');
    }
    raw("],\"superseded\":");
    stamps(r.superseded);  // a std::set iterates in stamp order
    ch('}');
  }

  void stream(const Stream& s) {
    raw("{\"logs\":{");
    bool first = true;
    for (const auto& [device, log] : s.logs) {
      if (!first) ch(',');
      first = false;
      key(device);
      ch('[');
      for (std::size_t n = 0; n < log.size(); ++n) {
        if (n > 0) ch(',');
        op(log[n]);
      }
      ch(']');
    }
    raw("},\"records\":{");
    first = true;
    for (const auto& [id, r] : s.records) {
      if (!first) ch(',');
      first = false;
      key(id);
      record(*r);
    }
    raw("}}");
  }

 private:
  // Writes s quoted and escaped in one pass that also checks it is UTF-8;
  // false (with part of it written) when it is not. Runs of bytes that need
  // no escape are copied whole.
  bool escaped_valid(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    ch('"');
    // For a"b the quote at index 1 makes the bytes from 0 to 1 go out, then the escape, and run
    // becomes 2. The append after the loop then copies the b.
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < s.size()) {
      const auto u = static_cast<unsigned char>(s[i]);
      if (u >= 0x80) {
        const auto decoded = text::decode_utf8_at(s, i);
        if (!decoded) return false;
        i += decoded->length;
        continue;
      }
      if (u >= 0x20 && u != '"' && u != '\\') {
        ++i;
        continue;
      }
      // The pending run must go out before the escape, or the text would change order.
      out_.append(s.data() + run, i - run);
      switch (u) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\t': raw("\\t"); break;
        case '\n': raw("\\n"); break;
        case '\f': raw("\\f"); break;
        case '\r': raw("\\r"); break;
        default:
          raw("\\u00");
          ch(kHex[u >> 4]);
          ch(kHex[u & 0xF]);
      }
      run = ++i;
    }
    out_.append(s.data() + run, s.size() - run);
    ch('"');
    return true;
  }

  std::string& out_;
};

}  // namespace

std::string replica_to_json(const Replica& replica) {
  std::string out;
  append_replica_json(replica, out);
  return out;
}

// Adds to what out already holds and does not clear it, so a caller that reuses a string must
// empty it first.
void append_replica_json(const Replica& replica, std::string& out) {
  Writer w(out);
  w.raw("{\"device\":");
  w.string(replica.device);
  w.raw(",\"clock\":{\"wall\":");
  w.number(replica.clock.wall);
  w.raw(",\"counter\":");
  w.number(replica.clock.counter);
  w.raw("},\"streams\":{");
  bool first = true;
  for (const auto& [ns, stream] : replica.streams) {
    if (!first) w.ch(',');
    first = false;
    w.key(ns);
    w.stream(stream);
  }
  w.raw("}}");
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using Kind = JsonNode::Kind;
using ReadError = std::unexpected<std::string>;

// The error type converts to any Read<T>, so a reader can return this directly whatever it
// produces.
ReadError bad(std::string what) { return std::unexpected(std::move(what)); }

template <typename T>
using Read = std::expected<T, std::string>;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "a boolean";
    case Kind::negative: return "a negative number";
    case Kind::unsigned_number: return "a number";
    case Kind::fraction: return "a fractional or too large number";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::object: return "an object";
  }
  return "a value";
}

ReadError wrong(const JsonNode& n, std::string_view expected) {
  return bad("expected " + std::string(expected) + ", found " + std::string(kind_name(n.kind)));
}

// Called at each level on the way out, so the message grows into a path from the outside in. A
// record r1 in namespace note without an id ends as: streams: note: records.r1: id: missing "id".
ReadError within(std::string_view where, const std::string& what) { return bad(std::string(where) + ": " + what); }

Read<std::uint64_t> read_u64(const JsonNode& n) {
  if (!n.is(Kind::unsigned_number)) return wrong(n, "an unsigned integer");
  return n.unsigned_number;
}

Read<std::uint32_t> read_u32(const JsonNode& n) {
  if (!n.is(Kind::unsigned_number)) return wrong(n, "an unsigned integer");
  // Must come before the cast, which would silently turn 4294967296 into 0. The largest value
  // accepted is 4294967295.
  if (n.unsigned_number > std::numeric_limits<std::uint32_t>::max()) return bad("integer out of range");
  return static_cast<std::uint32_t>(n.unsigned_number);
}

Read<std::string> read_text(const JsonNode& n) {
  if (!n.is(Kind::string)) return wrong(n, "a string");
  return n.text;
}

// Any key twice in one object is an error, whatever the key.
bool has_duplicate_keys(const JsonNode& n) {
  const auto& m = n.members;
  // Small objects are compared pair by pair, at most 28 comparisons and no allocation. Larger ones
  // sort views of their keys, which brings equal keys next to each other and avoids quadratic work
  // on objects with many members, such as the records of a stream.
  if (m.size() <= 8) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      for (std::size_t j = i + 1; j < m.size(); ++j) {
        if (m[i].key == m[j].key) return true;
      }
    }
    return false;
  }
  std::vector<std::string_view> keys;
  keys.reserve(m.size());
  for (const auto& member : m) keys.push_back(member.key);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// Returns the node itself once it is known to be an object with distinct keys. Nested objects are
// not looked into, so each reader has to call this for its own node before using member(), which
// would otherwise just take the first match.
Read<const JsonNode*> object(const JsonNode& n) {
  if (!n.is(Kind::object)) return wrong(n, "an object");
  if (has_duplicate_keys(n)) return bad("a key occurs twice");
  return &n;
}

// The member under key, or nullptr (duplicates were refused already).
const JsonNode* member(const JsonNode& obj, std::string_view key) {
  for (const auto& m : obj.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// A required member read by read.
template <typename F>
auto get_member(const JsonNode& obj, std::string_view key, F&& read) -> decltype(read(obj)) {
  // A null member counts as found and is handed to read. Most readers refuse it, but read_value
  // accepts it, which a field holding null depends on.
  const JsonNode* v = member(obj, key);
  if (v == nullptr) return bad("missing \"" + std::string(key) + "\"");
  return read(*v);
}

// A member whose null counts as absent.
const JsonNode* present(const JsonNode& obj, std::string_view key) {
  const JsonNode* v = member(obj, key);
  return v == nullptr || v->is(Kind::null) ? nullptr : v;
}

Read<Stamp> read_stamp(const JsonNode& n) {
  if (!n.is(Kind::array)) return wrong(n, "a stamp array");
  // The three parts are known only by position: wall, counter, device, the order in which
  // Writer::stamp puts them.
  if (n.items.size() != 3) return bad("a stamp has " + std::to_string(n.items.size()) + " elements, not 3");
  auto wall = read_u64(n.items[0]);
  if (!wall) return within("wall", wall.error());
  auto counter = read_u32(n.items[1]);
  if (!counter) return within("counter", counter.error());
  auto device = read_text(n.items[2]);
  if (!device) return within("device", device.error());
  return Stamp{*wall, *counter, std::move(*device)};
}

Read<std::vector<Stamp>> read_stamps(const JsonNode& n) {
  if (!n.is(Kind::array)) return wrong(n, "an array of stamps");
  std::vector<Stamp> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    auto s = read_stamp(item);
    if (!s) return bad(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Read<FieldValue> read_value(const JsonNode& n) {
  switch (n.kind) {
    // A default FieldValue holds its first alternative, monostate, which is how null is
    // represented.
    case Kind::null: return FieldValue{};
    case Kind::boolean: return FieldValue{n.boolean};
    case Kind::negative: return FieldValue{n.negative};
    case Kind::unsigned_number:
      // Field integers are signed, so 9223372036854775807 is the largest accepted. One more is
      // refused here, before the cast could make it negative.
      if (n.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bad("integer out of range");
      }
      return FieldValue{static_cast<std::int64_t>(n.unsigned_number)};
    case Kind::string: return FieldValue{n.text};
    case Kind::array: {
      TextList list;
      list.reserve(n.items.size());
      for (const auto& item : n.items) {
        // One element that is not a string refuses the whole value. An empty array passes and
        // gives an empty list, which is not the same as null.
        if (!item.is(Kind::string)) return wrong(item, "a string in a list value");
        list.push_back(item.text);
      }
      return FieldValue{std::move(list)};
    }
    default: return wrong(n, "a field value");
  }
}

Read<Op> read_op(const JsonNode& n) {
  auto obj = object(n);
  if (!obj) return bad(obj.error());
  Op op;
  auto d = get_member(n, "d", read_text);
  if (!d) return within("d", d.error());
  op.d = std::move(*d);
  auto seq = get_member(n, "n", read_u64);
  if (!seq) return within("n", seq.error());
  op.n = *seq;
  auto w = get_member(n, "w", read_u64);
  if (!w) return within("w", w.error());
  op.w = *w;
  auto c = get_member(n, "c", read_u32);
  if (!c) return within("c", c.error());
  op.c = *c;
  // A missing r leaves the text empty, but null is an error here, unlike for p and x below, where
  // null means absent.
  if (const JsonNode* r = member(n, "r")) {
    auto v = read_text(*r);
    if (!v) return within("r", v.error());
    op.r = std::move(*v);
  }
  if (const JsonNode* f = member(n, "f")) {
    auto fo = object(*f);
    if (!fo) return within("f", fo.error());
    for (const auto& m : f->members) {
      auto v = read_value(m.value);
      if (!v) return within("f." + m.key, v.error());
      // emplace would keep the first of two equal names, but object() has refused repeated keys,
      // so every member is inserted.
      op.f.emplace(m.key, std::move(*v));
    }
  }
  if (const JsonNode* p = present(n, "p")) {
    auto v = read_stamps(*p);
    if (!v) return within("p", v.error());
    op.p = std::move(*v);
  }
  if (const JsonNode* x = present(n, "x")) {
    if (!x->is(Kind::boolean)) return within("x", wrong(*x, "a boolean").error());
    op.x = x->boolean;
  }
  return op;
}

Read<Record> read_record(const JsonNode& n) {
  auto obj = object(n);
  if (!obj) return bad(obj.error());
  Record r;
  auto id = get_member(n, "id", read_text);
  if (!id) return within("id", id.error());
  r.id = std::move(*id);
  auto fields = get_member(n, "fields", object);
  if (!fields) return within("fields", fields.error());
  // Each field is an object with both v and t required. The value may be null, since a field set
  // to null still carries its stamp.
  for (const auto& m : (*fields)->members) {
    auto stamped = object(m.value);
    if (!stamped) return within(m.key, stamped.error());
    auto v = get_member(m.value, "v", read_value);
    if (!v) return within(m.key + ".v", v.error());
    auto t = get_member(m.value, "t", read_stamp);
    if (!t) return within(m.key + ".t", t.error());
    r.fields.emplace(m.key, Stamped{std::move(*t), std::move(*v)});
  }
  if (const JsonNode* seen = present(n, "deleted_seen")) {
    auto v = read_stamps(*seen);
    if (!v) return within("deleted_seen", v.error());
    r.deleted_seen = std::move(*v);
  }
  if (const JsonNode* versions = member(n, "versions")) {
    if (!versions->is(Kind::array)) return within("versions", wrong(*versions, "an array").error());
    // Versions keep the order of the array and are not sorted here, so the ascending stamp order
    // of a record rests on the order in the text.
    for (const auto& item : versions->items) {
      auto vo = object(item);
      if (!vo) return within("versions", vo.error());
      auto t = get_member(item, "t", read_stamp);
      if (!t) return within("versions.t", t.error());
      auto text = get_member(item, "text", read_text);
      if (!text) return within("versions.text", text.error());
      // Required, unlike the p of an operation: a version without parents must carry an empty
      // array.
      auto p = get_member(item, "p", read_stamps);
      if (!p) return within("versions.p", p.error());
      r.versions.push_back(BodyVersion{std::move(*text), std::move(*t), std::move(*p)});
    }
  }
  if (const JsonNode* superseded = member(n, "superseded")) {
    auto v = read_stamps(*superseded);
    if (!v) return within("superseded", v.error());
    // The set sorts the stamps and drops repeats, so their order in the text does not matter.
    // Moving from v is fine because it is not used again.
    r.superseded.insert(std::make_move_iterator(v->begin()), std::make_move_iterator(v->end()));
  }
  return r;
}

Read<Stream> read_stream(const JsonNode& n) {
  auto obj = object(n);
  if (!obj) return bad(obj.error());
  Stream s;
  auto logs = get_member(n, "logs", object);
  if (!logs) return within("logs", logs.error());
  for (const auto& m : (*logs)->members) {
    if (!m.value.is(Kind::array)) return within("logs." + m.key, wrong(m.value, "an array").error());
    OpLog log;
    log.reserve(m.value.items.size());
    // Array order becomes log order. Element k of a log stands for the operation with n = k + 1,
    // so the items must be appended in sequence.
    for (const auto& item : m.value.items) {
      auto op = read_op(item);
      if (!op) return within("logs." + m.key, op.error());
      log.push_back(std::move(*op));
    }
    s.logs.emplace(m.key, std::move(log));
  }
  auto records = get_member(n, "records", object);
  if (!records) return within("records", records.error());
  for (const auto& m : (*records)->members) {
    auto r = read_record(m.value);
    if (!r) return within("records." + m.key, r.error());
    // The record is complete before it is wrapped in Cow, since later changes have to go through
    // Cow::write().
    s.records.emplace(m.key, Cow<Record>(std::move(*r)));
  }
  return s;
}

}  // namespace

std::expected<Streams, std::string> stream_from_json(const JsonNode& n) {
  auto obj = object(n);
  if (!obj) return bad(obj.error());
  Streams streams;
  // Each key is a namespace. One bad stream fails the whole call, and the streams read before it
  // are dropped.
  for (const auto& m : n.members) {
    auto s = read_stream(m.value);
    if (!s) return within(m.key, s.error());
    streams.emplace(m.key, std::move(*s));
  }
  return streams;
}

std::expected<Clock, std::string> clock_from_json(const JsonNode& n) {
  auto obj = object(n);
  if (!obj) return bad(obj.error());
  auto wall = get_member(n, "wall", read_u64);
  if (!wall) return within("wall", wall.error());
  auto counter = get_member(n, "counter", read_u32);
  if (!counter) return within("counter", counter.error());
  return Clock{*wall, *counter};
}

std::expected<Replica, std::string> replica_from_json(std::string_view text) {
  // The nesting of the stored form is about ten levels; the parser's own
  // bound keeps a damaged file from going deeper.
  const auto root = parse_json(text);
  if (!root) return bad("not one well-formed JSON value");
  auto obj = object(*root);
  if (!obj) return bad(obj.error());
  Replica replica;
  auto device = get_member(*root, "device", read_text);
  if (!device) return within("device", device.error());
  replica.device = std::move(*device);
  // Only device is required at the top level. Without a clock the replica keeps wall 0 and counter
  // 0, and without streams it has none, but a null in either place is an error.
  if (const JsonNode* clock = member(*root, "clock")) {
    auto c = clock_from_json(*clock);
    if (!c) return within("clock", c.error());
    replica.clock = *c;
  }
  if (const JsonNode* streams = member(*root, "streams")) {
    auto s = stream_from_json(*streams);
    if (!s) return within("streams", s.error());
    replica.streams = std::move(*s);
  }
  return replica;
}

}  // namespace velkrin::companion::sync
