// Hostile datagrams on the mDNS port. Whatever decodes is answered the way
// the responder answers it; every answer must encode and decode again with
// the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/mdns/dns_message.h"
#include "host/mdns/mdns_service.h"

using namespace velkrin;
using namespace velkrin::host::mdns;

namespace {

const ServiceRecords& records() {
  static const ServiceRecords r = [] {
    ServiceRecord s;
    s.instance = "Office PC";
    s.service_type = split_name("_velkrin._tcp.local.");
    s.host = {"Office-PC", "local"};
    s.port = 41771;
    s.txt = {{"n", "Office PC"}, {"pw", "0"}};
    return service_records(s, {platform::Ipv4Address{{192, 0, 2, 1}}});
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto query = decode_dns_message(ByteView(data, size));
  if (!query) return 0;
  for (const bool legacy : {false, true}) {
    const auto reply = answer_query(*query, records(), legacy);
    if (!reply) continue;
    const auto again = decode_dns_message(encode_dns_message(*reply));
    if (!again || again->answers.size() != reply->answers.size() ||
        again->additionals.size() != reply->additionals.size() ||
        again->questions.size() != reply->questions.size())
      std::abort();
  }
  return 0;
}
