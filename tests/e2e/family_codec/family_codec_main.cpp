// The extension-family codecs as a filter for the test phone: every input line
// is one received frame, every output line what our decoder made of it.
//
//   in:  TYPE FLAGS PAYLOAD [phone|pc]     (hex; "-" for an empty payload;
//                                           the last word is the sender's role
//                                           for the families that need it)
//   out: MSG TYPE FLAGS PAYLOAD            the message encoded again by our encoder
//        NOTMINE                           the family's decoder does not accept the type
//        MALFORMED CODE TEXT               the refusal
//        ROUTE NAME                        for "route TYPE": the family that owns it
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "core/encoding/encoding.h"
#include "core/families/capture.h"
#include "core/families/family.h"
#include "core/families/print.h"
#include "core/families/remote.h"
#include "core/families/update.h"

namespace {

using namespace velkrin;
using namespace velkrin::families;

template <typename M, typename Encode>
std::string report(const FamilyDecode<M>& r, Encode&& encode) {
  switch (r.outcome()) {
    case FamilyDecode<M>::Outcome::NotMine:
      return "NOTMINE";
    case FamilyDecode<M>::Outcome::Malformed:
      return "MALFORMED " + std::to_string(r.error().numeric_code()) + " " + std::string(r.error().message());
    case FamilyDecode<M>::Outcome::Message:
      break;
  }
  const Frame f = encode(r.message());
  char head[16];
  std::snprintf(head, sizeof head, "MSG %02x %02x ", f.type, f.flags);
  return head + (f.payload.empty() ? std::string("-") : encoding::hex_encode(f.payload));
}

std::string decode_line(const Frame& f, ExtensionFamily family) {
  switch (family) {
    case ExtensionFamily::Remote:
      return report(decode_remote_msg(f), encode_remote_reply);
    case ExtensionFamily::Update:
      return report(decode_update_message(f), encode_update_message);
    case ExtensionFamily::Print:
      return report(decode_print_msg(f), encode_print_message);
    case ExtensionFamily::Capture:
      return report(decode_capture_msg(f), encode_capture_message);
    default:
      return "NOFAMILY " + std::string(family_name(family));
  }
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string type_hex, flags_hex, payload_hex, role;
    in >> type_hex >> flags_hex;
    if (type_hex == "route") {
      const auto type = static_cast<std::uint8_t>(std::stoul(flags_hex, nullptr, 16));
      std::cout << "ROUTE " << family_name(route_extension(type)) << (is_claimed(type) ? "" : " unclaimed")
                << std::endl;
      continue;
    }
    in >> payload_hex >> role;
    Frame f;
    f.type = static_cast<std::uint8_t>(std::stoul(type_hex, nullptr, 16));
    f.flags = static_cast<std::uint8_t>(std::stoul(flags_hex, nullptr, 16));
    if (payload_hex != "-") {
      auto p = encoding::hex_decode(payload_hex);
      if (!p) {
        std::cout << "BADINPUT" << std::endl;
        continue;
      }
      f.payload = std::move(*p);
    }
    std::cout << decode_line(f, route_extension(f.type)) << std::endl;
  }
  return 0;
}
