/*
 * Turns the JSON text of the trust store into TrustedDevice records and back, loads and saves it,
 * and searches or revokes records in a caller's list. For reading, the JSON parser hands its
 * tokens to Reader, whose stack of open containers tells through expectation() what the next value
 * is for; set_field() collects a device in current_ until its container closes and it joins
 * devices_. The first failed check stores a message in error_ and returns false, which ends the
 * parse, so callers get a complete store or an error. Writing builds an ordered JSON tree and
 * passes its text to the atomic writer.
 */
#include "core/identity/trust_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"

namespace velkrin::identity {

namespace {

// The file comes from disk and may have been edited or damaged: nesting
// deeper than this is refused instead of being followed.
constexpr std::size_t kMaxDepth = 128;

// The values do three jobs: index into kFieldNames and kFieldTypes, position in a device written
// as an array, and bit number in Level::seen. Reordering them changes which files can be read, and
// both tables must follow.
enum Field : int {
  kDeviceId,
  kStaticPk,
  kName,
  kRole,
  kPairedAt,
  kLastSeen,
  kHttpSpki,
  kHttpPort,
  kHttpToken,
  kAutoAccept,
  kRevoked,
  kLastAddr,
  kFieldCount
};
// The required fields are the first six, kDeviceId to kLastSeen. Both the bit check in end_object
// and the length check in end_array rely on them standing at the front.
constexpr int kRequiredFields = 6;

constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "device_id",        "static_pk", "name",       "role",        "paired_at_ms", "last_seen_ms",
    "http_spki_sha256", "http_port", "http_token", "auto_accept", "revoked",      "last_addr"};

// What each field holds, for the error that names a wrong type.
constexpr std::array<std::string_view, kFieldCount> kFieldTypes = {
    "a string",         "a string",    "a string",         "u8",        "u64",       "u64",
    "a string or null", "u16 or null", "a string or null", "a boolean", "a boolean", "a string or null"};

// Reads characters one at a time and counts them, so that the reader can say
// where in the text it is when the JSON parser hands it a token.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The count lives outside the iterator, so copies made by the parser all add to the same total.
  // Only the iterator the parser advances may be incremented, or positions would be wrong.
  CountingIterator(const char* p, std::size_t* counter) : p_(p), counter_(counter) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*counter_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  // Compares positions only; the counter plays no part in finding the end of the text.
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  std::size_t* counter_;
};

// A type of its own lets JSON null be one alternative of Scalar. Strings travel as a pointer to
// the parser's string so that set_field can move the text out instead of copying it.
struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string*>;

// Words a value for an error message, for example integer `7` or floating point `1.5`. Strings are
// dumped as JSON, which quotes and escapes them, and the replace handler keeps dump from throwing
// on bytes that are not UTF-8.
std::string describe(const Scalar& v) {
  struct V {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(std::string* s) const {
      return fmt::format("string {}",
                         nlohmann::json(*s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  };
  return std::visit(V{}, v);
}

// Decodes trusted.json while the JSON parser reads it: every check that needs
// a position (duplicate and missing fields, types, ranges) is made on the
// token just read. Implements nlohmann's SAX interface.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t* counter() { return &consumed_; }
  const std::optional<std::string>& error() const { return error_; }
  // Leaves devices_ moved from, so it is meant to be called once, after a successful parse.
  std::vector<TrustedDevice> take_devices() { return std::move(devices_); }

  // SAX interface.
  bool null() { return scalar(Null{}, consumed_); }
  bool boolean(bool b) { return scalar(b, consumed_); }
  // The lexer has read one character past a number before it reports it.
  bool number_integer(std::int64_t i) { return scalar(i, number_end()); }
  // The parser uses this for integers without a minus sign and number_integer for negative ones.
  // An integer too large for 64 bits arrives as a double in number_float, so 18446744073709551616
  // is reported as a wrong type, not as out of range.
  bool number_unsigned(std::uint64_t u) { return scalar(u, number_end()); }
  bool number_float(double d, const std::string&) { return scalar(d, number_end()); }
  bool string(std::string& s) { return scalar(&s, consumed_); }
  bool binary(std::vector<std::uint8_t>&) { return fail("unexpected binary value", consumed_); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(std::string& k);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 4: ..." without the tag.
    std::string_view what = ex.what();
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception")) {
      what.remove_prefix(p + 2);
    }
    // Syntax errors already carry the parser's own line and column, so they do not go through
    // fail(). Returning false ends the parse.
    error_ = std::string(what);
    return false;
  }

 private:
  // The kind of container a Level stands for. The store and a device may each be an object or an
  // array, hence two frames for both; skip marks containers below unknown keys, whose content is
  // read but not kept.
  enum class Frame { top_object, top_array, devices, device_object, device_array, skip };
  // Both special values are negative, so pending >= 0 is enough to recognize a known field.
  static constexpr int kNoKey = -1;
  static constexpr int kUnknownKey = -2;
  // Shares the value 0 with kDeviceId. The two do not mix, because pending is read according to
  // the Level's frame.
  static constexpr int kDevicesKey = 0;

  // One open container. Arrays use count, objects use pending and seen.
  struct Level {
    Frame frame;
    std::size_t count = 0;   // elements of an array
    int pending = kNoKey;    // field named by the last key of an object
    std::uint32_t seen = 0;  // fields (or "devices") given so far
  };

  // What the next value is for.
  enum class Want { root, devices, device, field, skip, too_many };

  struct Expectation {
    Want want;
    int field = 0;
  };

  // Steps back over the character the lexer read ahead; the test keeps a count of 0 from wrapping
  // round.
  std::size_t number_end() const { return consumed_ > 0 ? consumed_ - 1 : 0; }

  // Answers from the innermost open container alone and changes nothing. The answer holds until
  // value_done moves that container on to its next value.
  Expectation expectation() const {
    if (stack_.empty()) return {Want::root};
    const Level& top = stack_.back();
    switch (top.frame) {
      case Frame::top_object:
        return {top.pending == kDevicesKey ? Want::devices : Want::skip};
      case Frame::top_array:
        // A store written as an array has exactly one element, the device list; a second one is
        // refused as trailing characters.
        return {top.count == 0 ? Want::devices : Want::too_many};
      case Frame::devices:
        return {Want::device};
      case Frame::device_object:
        return top.pending >= 0 ? Expectation{Want::field, top.pending} : Expectation{Want::skip};
      case Frame::device_array:
        // In an array the position is the field, so the element at index 7 is http_port. After
        // twelve elements there is no field left for another.
        return top.count < kFieldCount ? Expectation{Want::field, static_cast<int>(top.count)}
                                       : Expectation{Want::too_many};
      case Frame::skip:
        return {Want::skip};
    }
    return {Want::skip};
  }

  bool fail(std::string what, std::size_t at) {
    const auto upto = text_.substr(0, std::min(at, text_.size()));
    const auto line = static_cast<std::size_t>(std::count(upto.begin(), upto.end(), '\n')) + 1;
    const auto nl = upto.rfind('\n');
    const auto column = nl == std::string_view::npos ? upto.size() : upto.size() - nl - 1;
    error_ = fmt::format("{} at line {} column {}", what, line, column);
    return false;
  }

  bool type_error(const std::string& got, std::string_view expected, std::size_t at) {
    return fail(fmt::format("invalid type: {}, expected {}", got, expected), at);
  }

  // A value has been read completely inside the current container.
  void value_done() {
    // The stack is empty once the outermost container has closed; no parent is left to update.
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (top.frame == Frame::top_array || top.frame == Frame::devices || top.frame == Frame::device_array) {
      ++top.count;
    } else {
      // Forgets the key just served, so that a value is not credited to it twice.
      top.pending = kNoKey;
    }
  }

  bool open(bool object);
  bool scalar(const Scalar& v, std::size_t at);
  bool set_field(int field, const Scalar& v, std::size_t at);
  bool finish_device(std::size_t fields_given, bool positional, std::size_t at);

  std::string_view text_;
  std::size_t consumed_ = 0;
  std::vector<Level> stack_;
  TrustedDevice current_;
  std::vector<TrustedDevice> devices_;
  std::optional<std::string> error_;
};

// The depth limit is tested before anything is pushed and also covers skipped content, so an
// unknown key cannot hide deep nesting. With 128 containers open, the next one is refused.
bool Reader::open(bool object) {
  if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", consumed_);
  const auto e = expectation();
  const std::string got = object ? "map" : "sequence";
  switch (e.want) {
    case Want::root:
      stack_.push_back({object ? Frame::top_object : Frame::top_array});
      return true;
    case Want::devices:
      if (object) return type_error(got, "a sequence", consumed_);
      stack_.push_back({Frame::devices});
      return true;
    case Want::device:
      // Starts from the defaults, because the previous device was moved out of current_ and its
      // optional values must not show up in this one.
      current_ = TrustedDevice{};
      stack_.push_back({object ? Frame::device_object : Frame::device_array});
      return true;
    case Want::field:
      // No field of a device holds an object or an array, so either one is a type error here.
      return type_error(got, kFieldTypes[e.field], consumed_);
    case Want::skip:
      stack_.push_back({Frame::skip});
      return true;
    case Want::too_many:
      return fail("trailing characters", consumed_);
  }
  return false;
}

// The parser reports keys only inside an object, and start_object has pushed a Level for it, so
// the stack is not empty here.
bool Reader::key(std::string& k) {
  Level& top = stack_.back();
  if (top.frame == Frame::top_object) {
    if (k == "devices") {
      // The only bit used at the top level is the one for devices; unknown keys may repeat freely.
      if (top.seen != 0) return fail("duplicate field `devices`", consumed_);
      top.seen = 1;
      top.pending = kDevicesKey;
    } else {
      top.pending = kUnknownKey;
    }
    return true;
  }
  if (top.frame == Frame::device_object) {
    const auto it = std::find(kFieldNames.begin(), kFieldNames.end(), k);
    if (it == kFieldNames.end()) {
      top.pending = kUnknownKey;
      return true;
    }
    // The position in the name table is the Field value. For revoked it is 10, so its bit in seen
    // is 1024, and a second revoked key finds that bit set.
    const int field = static_cast<int>(it - kFieldNames.begin());
    if ((top.seen & (1u << field)) != 0) return fail(fmt::format("duplicate field `{}`", k), consumed_);
    top.seen |= 1u << field;
    top.pending = field;
    return true;
  }
  return true;  // inside a skipped value
}

bool Reader::end_object() {
  // Copied before the pop, because the checks still need this Level while value_done must see the
  // parent.
  const Level top = stack_.back();
  stack_.pop_back();
  if (top.frame == Frame::top_object) {
    if (top.seen == 0) return fail("missing field `devices`", consumed_);
  } else if (top.frame == Frame::device_object) {
    // Bits 0 to 5 must all be set. The first gap in field order is the one reported, whatever the
    // order of the keys in the file.
    for (int f = 0; f < kRequiredFields; ++f) {
      if ((top.seen & (1u << f)) == 0) return fail(fmt::format("missing field `{}`", kFieldNames[f]), consumed_);
    }
    // A device joins the list only after its checks, so an incomplete one is never added.
    devices_.push_back(std::move(current_));
  }
  // The closed container is itself a value of its parent: it counts as an element of the device
  // list or completes the pending key.
  value_done();
  return true;
}

bool Reader::end_array() {
  const Level top = stack_.back();
  stack_.pop_back();
  if (top.frame == Frame::top_array) {
    if (top.count == 0) return fail("invalid length 0, expected struct TrustStore with 1 element", consumed_);
  } else if (top.frame == Frame::device_array) {
    // Any length from 6 to 12 passes; fields left off the end keep their defaults. Longer arrays
    // were already stopped by expectation().
    if (top.count < kRequiredFields) {
      return fail(fmt::format("invalid length {}, expected struct TrustedDevice with 12 elements", top.count),
                  consumed_);
    }
    devices_.push_back(std::move(current_));
  }
  value_done();
  return true;
}

bool Reader::scalar(const Scalar& v, std::size_t at) {
  const auto e = expectation();
  switch (e.want) {
    case Want::root:
      return type_error(describe(v), "struct TrustStore", at);
    case Want::devices:
      return type_error(describe(v), "a sequence", at);
    case Want::device:
      return type_error(describe(v), "struct TrustedDevice", at);
    case Want::field:
      // The field is stored before value_done advances the position, since e.field was taken from
      // the state before it.
      if (!set_field(e.field, v, at)) return false;
      break;
    case Want::skip:
      break;
    case Want::too_many:
      return fail("trailing characters", at);
  }
  value_done();
  return true;
}

bool Reader::set_field(int field, const Scalar& v, std::size_t at) {
  // Non-negative integers up to max; everything else is refused with the
  // reason serde-style readers give.
  auto unsigned_value = [&](std::uint64_t max, std::string_view expected) -> std::optional<std::uint64_t> {
    // Range and type errors are kept apart: 70000 for a port is an invalid value, while 1.5 or a
    // string falls through to the type error below.
    if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      if (*u <= max) return *u;
      fail(fmt::format("invalid value: integer `{}`, expected {}", *u, expected), at);
      return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
      // The sign is tested first, because casting a negative number to unsigned would turn it into
      // a very large one.
      if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint64_t>(*i);
      fail(fmt::format("invalid value: integer `{}`, expected {}", *i, expected), at);
      return std::nullopt;
    }
    type_error(describe(v), kFieldTypes[field], at);
    return std::nullopt;
  };
  auto text = [&](std::string& out) {
    if (auto* s = std::get_if<std::string*>(&v)) {
      // Takes the text out of the parser's string, which the parser does not need again once the
      // token has been handled.
      out = std::move(**s);
      return true;
    }
    return type_error(describe(v), kFieldTypes[field], at);
  };
  auto optional_text = [&](std::optional<std::string>& out) {
    if (std::holds_alternative<Null>(v)) {
      out.reset();
      return true;
    }
    // The value must exist before text() can write into it. If the type is then wrong, an empty
    // string stays behind, but the parse ends and current_ is dropped.
    out.emplace();
    return text(*out);
  };
  auto flag = [&](bool& out) {
    if (const auto* b = std::get_if<bool>(&v)) {
      out = *b;
      return true;
    }
    return type_error(describe(v), kFieldTypes[field], at);
  };

  switch (field) {
    case kDeviceId:
      return text(current_.device_id);
    case kStaticPk:
      return text(current_.static_pk);
    case kName:
      return text(current_.name);
    case kRole: {
      auto r = unsigned_value(0xFF, "u8");
      if (r) current_.role = static_cast<std::uint8_t>(*r);
      return r.has_value();
    }
    case kPairedAt: {
      // With the full 64-bit range as limit, only negative numbers and wrong types can fail here.
      auto r = unsigned_value(UINT64_MAX, "u64");
      if (r) current_.paired_at_ms = *r;
      return r.has_value();
    }
    case kLastSeen: {
      auto r = unsigned_value(UINT64_MAX, "u64");
      if (r) current_.last_seen_ms = *r;
      return r.has_value();
    }
    case kHttpSpki:
      return optional_text(current_.http_spki_sha256);
    case kHttpPort: {
      if (std::holds_alternative<Null>(v)) {
        current_.http_port.reset();
        return true;
      }
      auto r = unsigned_value(0xFFFF, "u16");
      if (r) current_.http_port = static_cast<std::uint16_t>(*r);
      return r.has_value();
    }
    case kHttpToken:
      return optional_text(current_.http_token);
    case kAutoAccept:
      return flag(current_.auto_accept);
    case kRevoked:
      return flag(current_.revoked);
    case kLastAddr:
      return optional_text(current_.last_addr);
    default:
      return fail("unknown field", at);
  }
}

}  // namespace

std::expected<TrustStore, wire::ProtocolError> parse_trust_store(std::string_view json) {
  Reader reader(json);
  bool ok = false;
  try {
    // Both iterators get the same counter, but only the first is advanced; the second just marks
    // the end. The text must stay in memory throughout, as Reader keeps a view of it for error
    // positions.
    ok = nlohmann::json::sax_parse(CountingIterator(json.data(), reader.counter()),
                                   CountingIterator(json.data() + json.size(), reader.counter()), &reader);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; anything thrown is a fault
    // of ours or an allocation failure, and still only refuses the file.
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, fmt::format("trust store: {}", e.what())));
  }
  if (!ok) {
    const std::string what = reader.error().value_or("unreadable JSON");
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "trust store: " + what));
  }
  TrustStore store;
  store.devices = reader.take_devices();
  return store;
}

std::expected<TrustStore, wire::ProtocolError> load_trust_store(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    // Only a missing file counts as a first start. Any other read error is passed on, so that an
    // existing list is not mistaken for an empty one and overwritten by a later save.
    if (bytes.error() == std::errc::no_such_file_or_directory) {
      TrustStore empty;
      empty.path = path;
      return empty;
    }
    return std::unexpected(wire::ProtocolError::io(bytes.error()));
  }
  auto store = parse_trust_store(as_chars(*bytes));
  if (!store) return store;
  // The path is not part of the content, so it is added here for save_trust_store to use.
  store->path = path;
  return store;
}

// ordered_json writes keys in the order they were inserted, so the order of the assignments below
// is the order in the file.
std::string trust_store_json(std::span<const TrustedDevice> devices) {
  using nlohmann::ordered_json;
  // Absent values are written as null rather than left out, which keeps the set of keys the same
  // for each device.
  auto optional_text = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  ordered_json list = ordered_json::array();
  for (const auto& d : devices) {
    ordered_json o = ordered_json::object();
    o["device_id"] = d.device_id;
    o["static_pk"] = d.static_pk;
    o["name"] = d.name;
    o["role"] = static_cast<std::uint64_t>(d.role);
    o["paired_at_ms"] = d.paired_at_ms;
    o["last_seen_ms"] = d.last_seen_ms;
    o["http_spki_sha256"] = optional_text(d.http_spki_sha256);
    o["http_port"] = d.http_port ? ordered_json(static_cast<std::uint64_t>(*d.http_port)) : ordered_json(nullptr);
    o["http_token"] = optional_text(d.http_token);
    o["auto_accept"] = d.auto_accept;
    o["revoked"] = d.revoked;
    o["last_addr"] = optional_text(d.last_addr);
    list.push_back(std::move(o));
  }
  ordered_json root = ordered_json::object();
  root["devices"] = std::move(list);
  // Names come from phones: a byte sequence that is not UTF-8 is written as
  // U+FFFD rather than making the whole save fail.
  return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::expected<void, wire::ProtocolError> save_trust_store(const TrustStore& store) {
  if (!store.path) return {};
  const std::string text = trust_store_json(store.devices);
  // The writer receives a view of text, which therefore has to be a named variable that outlives
  // the call.
  auto written = fs::write_atomic(*store.path, as_bytes(text));
  if (!written) return std::unexpected(wire::ProtocolError::io(written.error()));
  return {};
}

bool revoke_trusted_device(std::vector<TrustedDevice>& devices, std::string_view id) {
  bool any = false;
  for (auto& d : devices) {
    // Without the minimum length an empty or very short id would be a prefix of many keys and
    // revoke unrelated phones. The device id is compared whole, so a part of it does not match.
    const bool matches = d.device_id == id || (id.size() >= 8 && std::string_view(d.static_pk).starts_with(id));
    if (!matches) continue;
    d.revoked = true;
    d.http_token.reset();
    any = true;
  }
  // The loop runs to the end of the list, because several records may share a key or an id.
  return any;
}

TrustLookup trusted_revoked_state(std::span<const TrustedDevice> devices,
                                  std::span<const std::uint8_t, kStaticKeySize> static_pk) {
  const std::string hex = encoding::hex_encode(static_pk);
  for (const auto& d : devices) {
    // The comparison is exact, so a record whose key is stored in upper case is not found.
    if (d.static_pk != hex) continue;
    // The first record with the key decides, even if a later one with the same key differs. The
    // pointer refers to the caller's list, not to a copy.
    return {d.revoked ? TrustState::revoked : TrustState::trusted, &d};
  }
  return {};
}

}  // namespace velkrin::identity
