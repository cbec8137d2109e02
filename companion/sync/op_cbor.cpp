/*
 * Writes an operation as a CBOR map with one-letter keys and reads it back. encode_op and
 * decode_op are the two ends; field values, parents and the field map have their own helpers below
 * them. All decoding shares one decoder that moves forward through the input, so each callback
 * must consume exactly the item it is given, or whatever follows is read from the wrong place.
 * Failures travel up as error values, and the levels put the key, field or part in front of the
 * message.
 */
#include "companion/sync/op_cbor.h"

#include <fmt/format.h>

namespace velkrin::companion::sync {

namespace {

// Each overload writes one alternative of FieldValue; an unset value becomes null, and a list
// becomes an array of texts.
void encode_value(const FieldValue& v, cbor::Encoder& out) {
  struct Visitor {
    cbor::Encoder& out;
    void operator()(std::monostate) const { out.null(); }
    void operator()(bool b) const { out.boolean(b); }
    void operator()(std::int64_t i) const { out.int64(i); }
    void operator()(const std::string& s) const { out.text(s); }
    void operator()(const TextList& list) const {
      out.array(list.size());
      for (const auto& s : list) out.text(s);
    }
  };
  std::visit(Visitor{out}, v);
}

cbor::Status prefixed(std::string_view what, const cbor::Error& e) { return cbor::fail(fmt::format("{}: {}", what, e.what)); }

// Walks an array of either length form; fn(decoder, index) reads one element.
template <typename F>
cbor::Status each_element(cbor::Decoder& in, F&& fn) {
  std::size_t index = 0;
  return cbor::read_array(in, [&](cbor::Decoder& d) { return fn(d, index++); });
}

cbor::Result<Stamp> decode_parent(cbor::Decoder& in) {
  Stamp s;
  // Counts the elements actually read, since the walk itself does not report a length. A fourth
  // element fails in the switch; a short array such as [5, 0] gets through the walk and is caught
  // afterwards with items at 2.
  std::size_t items = 0;
  auto st = each_element(in, [&](cbor::Decoder& d, std::size_t i) -> cbor::Status {
    items = i + 1;
    switch (i) {
      case 0: {
        auto v = d.read_uint();
        if (!v) return prefixed("wall", v.error());
        s.wall = *v;
        return {};
      }
      case 1: {
        // The limit makes the cast below lossless: a counter that does not fit 32 bits is an error
        // and is not cut down.
        auto v = d.read_uint(UINT32_MAX);
        if (!v) return prefixed("counter", v.error());
        s.counter = static_cast<std::uint32_t>(*v);
        return {};
      }
      case 2: {
        auto v = d.read_text();
        if (!v) return prefixed("device", v.error());
        s.device = std::move(*v);
        return {};
      }
      default:
        return cbor::fail("more than 3 items");
    }
  });
  if (!st) return std::unexpected(st.error());
  if (items != 3) return cbor::fail(fmt::format("{} items, expected 3", items));
  return s;
}

cbor::Result<std::vector<Stamp>> decode_parents(cbor::Decoder& in) {
  std::vector<Stamp> parents;
  auto st = each_element(in, [&](cbor::Decoder& d, std::size_t) -> cbor::Status {
    auto s = decode_parent(d);
    if (!s) return prefixed("parent", s.error());
    parents.push_back(std::move(*s));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return parents;
}

// Field names are not checked against a known set, so unfamiliar ones are kept. Unlike the keys of
// the operation itself, a repeated name is not an error.
cbor::Result<Fields> decode_fields(cbor::Decoder& in) {
  Fields fields;
  auto st = walk_text_map(in, "key", [&](std::string name, cbor::Decoder& d) -> cbor::Status {
    auto value = decode_field_value(d);
    // name is still intact here, because it is moved from only after the value has been decoded.
    if (!value) return cbor::fail(fmt::format("field \"{}\": {}", name, value.error().what));
    // A name given twice keeps the later value.
    fields.insert_or_assign(std::move(name), std::move(*value));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return fields;
}

// The order matters: the first four are the required keys, and decode_op uses their values as
// indexes into kRequired. kKeyCount must stay last, as it sizes the seen array.
enum Key : unsigned { kD, kN, kW, kC, kR, kF, kP, kX, kKeyCount };

// Returns -1 for anything but the eight known letters, including empty and longer keys.
int key_index(std::string_view k) {
  if (k.size() != 1) return -1;
  switch (k[0]) {
    case 'd': return kD;
    case 'n': return kN;
    case 'w': return kW;
    case 'c': return kC;
    case 'r': return kR;
    case 'f': return kF;
    case 'p': return kP;
    case 'x': return kX;
    default: return -1;
  }
}

}  // namespace

cbor::Result<std::string> read_text_only(cbor::Decoder& in, std::string_view what) {
  // Looking at the type first lets the error say what was found in place of a text.
  auto major = in.peek();
  if (!major) return std::unexpected(major.error());
  if (*major != cbor::Major::Text)
    return cbor::fail(fmt::format("{} is a {}, not a text", what, cbor::major_name(*major)));
  return in.read_text();
}

void encode_op(const Op& op, cbor::Encoder& out) {
  // The entry count goes out before the entries, so it must match the keys written below: six
  // fixed ones, plus one each for p and x when set. A new key has to be counted here too.
  out.map(6 + (op.p ? 1 : 0) + (op.x ? 1 : 0));
  out.key("d").text(op.d);
  out.key("n").uint(op.n);
  out.key("w").uint(op.w);
  out.key("c").uint(op.c);
  out.key("r").text(op.r);
  out.key("f").map(op.f.size());
  for (const auto& [name, value] : op.f) {
    out.text(name);
    encode_value(value, out);
  }
  // A present but empty p is written as an empty array, which keeps it distinct from an absent one
  // after decoding.
  if (op.p) {
    out.key("p").array(op.p->size());
    // The order wall, counter, device is the one decode_parent expects by position.
    for (const auto& s : *op.p) out.array(3).uint(s.wall).uint(s.counter).text(s.device);
  }
  if (op.x) out.key("x").boolean(*op.x);
}

cbor::Result<FieldValue> decode_field_value(cbor::Decoder& in) {
  auto major = in.peek();
  if (!major) return std::unexpected(major.error());
  switch (*major) {
    case cbor::Major::Unsigned:
    case cbor::Major::Negative: {
      auto v = in.read_int();
      if (!v) return std::unexpected(v.error());
      // The alternative is named outright, here and below, so no implicit conversion can pick
      // another one, such as bool for an integer.
      return cbor::Result<FieldValue>(std::in_place, std::in_place_type<std::int64_t>, *v);
    }
    case cbor::Major::Text: {
      auto v = in.read_text();
      if (!v) return std::unexpected(v.error());
      return cbor::Result<FieldValue>(std::in_place, std::in_place_type<std::string>, std::move(*v));
    }
    case cbor::Major::Array: {
      // An empty array gives an empty list. Elements must be texts; nested arrays, numbers and
      // nulls are refused.
      TextList list;
      auto st = each_element(in, [&](cbor::Decoder& d, std::size_t) -> cbor::Status {
        auto m = d.peek();
        if (!m) return std::unexpected(m.error());
        if (*m != cbor::Major::Text) return cbor::fail(fmt::format("list holds a {}", cbor::major_name(*m)));
        auto s = d.read_text();
        if (!s) return std::unexpected(s.error());
        list.push_back(std::move(*s));
        return {};
      });
      if (!st) return std::unexpected(st.error());
      return cbor::Result<FieldValue>(std::in_place, std::in_place_type<TextList>, std::move(list));
    }
    case cbor::Major::Simple: {
      // read_null has three outcomes: an error, true for a null it consumed, or false, after which
      // the same item is read as a boolean.
      auto is_null = in.read_null();
      if (!is_null) return std::unexpected(is_null.error());
      if (*is_null) return cbor::Result<FieldValue>(std::in_place);
      // read_bool refuses floats and the other simple values.
      auto b = in.read_bool();
      if (!b) return std::unexpected(b.error());
      return cbor::Result<FieldValue>(std::in_place, std::in_place_type<bool>, *b);
    }
    default:
      return cbor::fail(fmt::format("a {} is not a field value", cbor::major_name(*major)));
  }
}

cbor::Result<Op> decode_op(cbor::Decoder& in) {
  Op op;
  // Serves twice: to refuse a repeated known key during the walk and to find missing required ones
  // after it.
  bool seen[kKeyCount] = {};
  auto walked = walk_text_map(in, "key", [&](std::string key, cbor::Decoder& d) -> cbor::Status {
    const int k = key_index(key);
    // The value of an unknown key must still be consumed, or the walk would take it for the next
    // key. Unknown keys are not recorded, so they may repeat.
    if (k < 0) return d.skip();
    if (seen[k]) return cbor::fail(fmt::format("duplicate key \"{}\"", key));
    seen[k] = true;
    cbor::Status st;
    switch (k) {
      case kD:
      case kR: {
        auto v = d.read_text();
        if (v) (k == kD ? op.d : op.r) = std::move(*v);
        else st = std::unexpected(v.error());
        break;
      }
      case kN:
      case kW: {
        auto v = d.read_uint();
        if (v) (k == kN ? op.n : op.w) = *v;
        else st = std::unexpected(v.error());
        break;
      }
      case kC: {
        auto v = d.read_uint(UINT32_MAX);
        if (v) op.c = static_cast<std::uint32_t>(*v);
        else st = std::unexpected(v.error());
        break;
      }
      case kF: {
        auto v = decode_fields(d);
        if (v) op.f = std::move(*v);
        else st = std::unexpected(v.error());
        break;
      }
      case kP: {
        // A null p leaves op.p unset, as if the key were absent, but the key is already marked as
        // seen, so a second p is still refused.
        auto is_null = d.read_null();
        if (!is_null) {
          st = std::unexpected(is_null.error());
        } else if (!*is_null) {
          auto v = decode_parents(d);
          if (v) op.p = std::move(*v);
          else st = std::unexpected(v.error());
        }
        break;
      }
      case kX: {
        // Null is treated as for p: op.x stays unset, which differs from a stored false.
        auto is_null = d.read_null();
        if (!is_null) {
          st = std::unexpected(is_null.error());
        } else if (!*is_null) {
          auto v = d.read_bool();
          if (v) op.x = *v;
          else st = std::unexpected(v.error());
        }
        break;
      }
      default:
        break;
    }
    // Each case leaves its failure in st, so the key is put in front of the message in this one
    // place.
    if (!st) return cbor::fail(fmt::format("\"{}\": {}", key, st.error().what));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  static constexpr std::string_view kRequired[] = {"d", "n", "w", "c"};
  // Runs over d, n, w and c only. Without r or f the operation is accepted, and those members keep
  // their default values.
  for (unsigned k = kD; k <= kC; ++k) {
    if (!seen[k]) return cbor::fail(fmt::format("missing \"{}\"", kRequired[k]));
  }
  return op;
}

}  // namespace velkrin::companion::sync
