// The ANCS client fed a script of Notification Source values, Data Source
// values (raw, or well-formed answers cut at random points) and clock ticks.
// The client must never crash, keep at most one request in flight, leave
// nothing queued while idle, and only report notifications it was told about.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "companion/notify/ancs.h"
#include "companion/notify/notification_list.h"
#include "fuzz/fuzz_input.h"

using namespace velkrin;
using namespace velkrin::companion;

namespace {

using Script = velkrin::fuzzing::FuzzInput;

void tuple(Bytes& b, std::uint8_t id, ByteView v) {
  b.push_back(id);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
  append(b, v);
}

// A well-formed answer to whatever is in flight.
Bytes answer(const AncsClient& c, Script& s) {
  Bytes b;
  if (!c.in_flight) return b;
  if (const auto* app = std::get_if<AncsAppRequest>(&c.in_flight->request)) {
    b.push_back(1);
    append(b, as_bytes(app->app_id));
    b.push_back(0);
    tuple(b, 0, s.view(s.byte() % 8));
    return b;
  }
  const std::uint32_t uid = std::get<AncsNotificationRequest>(c.in_flight->request).uid;
  b = {0, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid >> 16),
       static_cast<std::uint8_t>(uid >> 24)};
  for (std::uint8_t id : kAncsNotificationAttributes) tuple(b, id, s.view(s.byte() % 6));
  return b;
}

void check(const AncsClient& c, const AncsOutputs& out, const std::set<std::uint32_t>& announced,
           NotificationList& list) {
  if (!c.in_flight && !c.queue.empty()) std::abort();
  std::size_t writes = 0;
  for (const auto& o : out) {
    if (std::holds_alternative<AncsControlPointWrite>(o)) ++writes;
    if (const auto* n = std::get_if<AncsNotification>(&o)) {
      if (!announced.contains(n->uid)) std::abort();
      add_notification(list, *n);
    }
    if (const auto* a = std::get_if<AncsAppName>(&o)) learn_app_name(list, a->app_id, a->name);
    if (const auto* r = std::get_if<AncsRemoved>(&o)) remove_notification(list, r->uid);
  }
  // Each call issues at most the request that follows the one it ended.
  if (writes > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s{data, size};
  AncsClient c = ancs_state_new();
  NotificationList list = notification_list_new({size % 2 == 0, {"a"}});
  std::set<std::uint32_t> announced;
  std::uint64_t now = 1'000'000;
  while (s.n > 0) {
    AncsOutputs out;
    switch (s.byte() % 4) {
      case 0: {
        const ByteView v = s.view(8);
        // Small UIDs so that events meet their notifications.
        if (v.size() == 8 && v[0] <= kAncsEventModified) announced.insert(v[4] | v[5] << 8 | v[6] << 16 | v[7] << 24);
        out = ancs_notification_source(c, v, now);
        break;
      }
      case 1:
        out = ancs_data_source(c, s.view(s.byte()), now);
        break;
      case 2: {
        const std::uint8_t t = s.byte();
        now = (t & 0x80) ? now - (t & 0x7f) : now + static_cast<std::uint64_t>(t) * 50;
        out = ancs_poll(c, now);
        break;
      }
      default: {
        const Bytes a = answer(c, s);
        const std::size_t cut = a.empty() ? 0 : s.byte() % (a.size() + 1);
        out = ancs_data_source(c, ByteView(a).subspan(0, cut), now);
        check(c, out, announced, list);
        out = ancs_data_source(c, ByteView(a).subspan(cut), now);
        break;
      }
    }
    check(c, out, announced, list);
  }
  (void)notification_groups(list);
  return 0;
}
