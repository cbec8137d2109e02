// Every settings and state file reader over arbitrary bytes: none may crash,
// and whatever one accepts must come back unchanged after writing it out and
// reading it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion/backup/backup_settings.h"
#include "companion/backup/manifest.h"
#include "companion/edit/edit_book.h"
#include "companion/settings/browse_settings.h"
#include "companion/settings/capture_settings.h"
#include "companion/settings/device_settings.h"
#include "companion/settings/greeted.h"
#include "companion/settings/notify_settings.h"
#include "companion/settings/sync_settings.h"
#include "companion/settings/watch_ledger.h"

namespace {

using namespace velkrin::companion;

// Stops the run if the writer refuses, so callers get text they can hand straight back to a
// reader.
std::string dump(const OrderedJson& j, JsonLayout layout) {
  auto text = dump_json(j, layout);
  if (!text) __builtin_trap();  // everything read was valid UTF-8, so it can be written
  return *text;
}

// T appears in no parameter, so each call must name it. It needs operator==, and read must return
// something that tests false on failure.
template <class T, class Read, class Write>
void round_trip(std::string_view input, Read read, Write write) {
  const auto first = read(input);
  // Rejected input is a normal outcome and ends only this reader's check; the caller goes on to
  // the next one.
  if (!first) return;
  const T& value = *first;
  for (auto layout : {JsonLayout::pretty, JsonLayout::compact}) {
    const auto again = read(dump(write(value), layout));
    // Values are compared, not text, so input spaced differently from the writer's output still
    // passes. A failed second read traps too.
    if (!again || !(*again == value)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip<DeviceSettings>(input, device_settings_from_json, device_settings_to_json);
  round_trip<SyncSettings>(input, sync_settings_from_json, sync_settings_to_json);
  round_trip<CaptureSettings>(input, capture_settings_from_json, capture_settings_to_json);
  round_trip<BrowseSettings>(input, browse_settings_from_json, browse_settings_to_json);
  round_trip<Ledger>(input, ledger_from_json, ledger_to_json);
  round_trip<BackupSettings>(input, backup_settings_from_json, backup_settings_to_json);
  round_trip<Book>(input, edit_book_from_json, edit_book_to_json);
  round_trip<Manifest>(input, manifest_from_json, manifest_to_json);
  round_trip<NotifySettings>(input, notify_settings_from_json, notify_settings_to_json);
  // The object is built by hand here instead of through round_trip. Starting from an empty array
  // means that no ids still gives {"devices":[]}.
  if (auto g = greeted_from_json(input)) {
    OrderedJson j = {{"devices", OrderedJson::array()}};
    for (const auto& id : *g) j["devices"].push_back(id);
    // Comparing with g itself, known to hold a value here, also catches a reread that fails.
    if (greeted_from_json(dump(j, JsonLayout::compact)) != g) __builtin_trap();
  }
  return 0;
}
