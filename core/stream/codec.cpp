/*
 * Turns codecs into their wire names and back, and reads them from CBOR. decode_codec looks at the
 * type of the next item and takes a name from a text string, a byte string or a map key; each form
 * ends in codec_from_name, so they share one table of names. The list reader and the read_value
 * overloads build on it and pass its errors on unchanged.
 */
#include "core/stream/codec.h"

#include <fmt/format.h>

namespace velkrin::stream {

std::string_view codec_wire_name(Codec c) {
  switch (c) {
    case Codec::h264: return "h264";
    case Codec::hevc: return "hevc";
    case Codec::aac: return "aac";
    case Codec::opus: return "opus";
    // Leaves the switch to share the last return with values outside the enum, such as a number
    // cast to Codec.
    case Codec::other: break;
  }
  return "other";
}

Codec codec_from_name(std::string_view name) {
  if (name == "h264") return Codec::h264;
  if (name == "hevc") return Codec::hevc;
  if (name == "aac") return Codec::aac;
  if (name == "opus") return Codec::opus;
  return Codec::other;
}

void codec_name(cbor::Encoder& enc, Codec c) { enc.text(codec_wire_name(c)); }

cbor::Result<Codec> decode_codec(cbor::Decoder& d) {
  auto major = d.peek();
  if (!major) return std::unexpected(major.error());
  switch (*major) {
    case cbor::Major::Text: {
      auto t = d.read_text();
      if (!t) return std::unexpected(t.error());
      return codec_from_name(*t);
    }
    case cbor::Major::Bytes: {
      auto b = d.read_bytes();
      if (!b) return std::unexpected(b.error());
      return codec_from_name(as_chars(*b));
    }
    case cbor::Major::Map: {
      // The externally tagged form: the key alone picks the codec.
      return cbor::read_one_entry_map(
          d,
          [](cbor::Decoder& e) -> cbor::Result<Codec> {
            auto key = e.read_key();
            if (!key) return std::unexpected(key.error());
            return codec_from_name(*key);
          },
          [](cbor::OneEntryFault f) {
            switch (f) {
              case cbor::OneEntryFault::empty:
                return cbor::fail("invalid length: empty map, expected enum Codec");
              case cbor::OneEntryFault::more:
                return cbor::fail("invalid length: map of more than one entry, expected enum Codec");
              // Leaves the switch for the general message below, so the lambda returns an error
              // for every fault.
              case cbor::OneEntryFault::not_one:
                break;
            }
            return cbor::fail("invalid length: map of other than one entry, expected enum Codec");
          });
    }
    default:
      break;
  }
  return cbor::fail(fmt::format("invalid type: {}, expected enum Codec", cbor::major_name(*major)));
}

cbor::Result<std::vector<Codec>> decode_codec_list(cbor::Decoder& d) {
  std::vector<Codec> out;
  // The first bad element ends the list with its error, and the codecs already in out are not
  // returned.
  auto st = cbor::read_array(d, [&](cbor::Decoder& dec) -> cbor::Status {
    auto c = decode_codec(dec);
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

cbor::Status read_value(cbor::Decoder& d, Codec& out) {
  auto c = decode_codec(d);
  if (!c) return std::unexpected(c.error());
  // Assigned only after success, so a failed read leaves the caller's value as it was.
  out = *c;
  return {};
}

cbor::Status read_value(cbor::Decoder& d, std::vector<Codec>& out) {
  auto l = decode_codec_list(d);
  if (!l) return std::unexpected(l.error());
  out = std::move(*l);
  return {};
}

}  // namespace velkrin::stream
