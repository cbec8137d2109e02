// The printer list from CUPS: queues (no instances), their media as the
// driver's papers, colour and two-sided printing from the printer type, and
// the printer state and state reasons mapped onto the Windows status bits.
#include <cups/cups.h>

#include <array>
#include <cstring>
#include <string_view>

#include "platform/printing.h"
#include "platform/standin/printing/cups_media.h"

namespace velkrin::platform {

namespace {

// Status bits (the Windows PRINTER_STATUS_* values).
constexpr std::uint32_t kPaused = 0x1, kError = 0x2, kPaperJam = 0x8, kPaperOut = 0x10, kPaperProblem = 0x40,
                        kOffline = 0x80, kBusy = 0x200, kNotAvailable = 0x1000, kTonerLow = 0x20000,
                        kNoToner = 0x40000, kDoorOpen = 0x400000;

std::uint32_t bits_of_reason(std::string_view reason) {
  // A reason carries its severity as a suffix; "-report" and "-warning" are
  // only news, except that CUPS reports an offline device as a report.
  bool serious = true;
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.ends_with(suffix)) {
      serious = suffix == "-error";
      reason.remove_suffix(suffix.size());
      break;
    }
  }
  if (reason == "offline") return kOffline;
  if (reason == "toner-low" || reason == "marker-supply-low") return kTonerLow;
  if (!serious) return 0;
  struct Row {
    std::string_view reason;
    std::uint32_t bit;
  };
  static constexpr std::array<Row, 14> kRows = {{
      {"paused", kPaused},
      {"media-jam", kPaperJam},
      {"media-empty", kPaperOut},
      {"media-needed", kPaperOut},
      {"input-tray-missing", kPaperProblem},
      {"output-tray-missing", kPaperProblem},
      {"output-area-full", kPaperProblem},
      {"door-open", kDoorOpen},
      {"cover-open", kDoorOpen},
      {"interlock-open", kDoorOpen},
      {"toner-empty", kNoToner},
      {"marker-supply-empty", kNoToner},
      {"shutdown", kNotAvailable},
      {"other", kError},
  }};
  for (const auto& row : kRows) {
    if (reason == row.reason) return row.bit;
  }
  return 0;
}

}  // namespace

std::uint32_t cups_status_bits(int state, std::string_view reasons, bool accepting) {
  std::uint32_t bits = 0;
  if (state == IPP_PSTATE_STOPPED) bits |= kPaused;
  if (state == IPP_PSTATE_PROCESSING) bits |= kBusy;
  if (!accepting) bits |= kNotAvailable;
  while (!reasons.empty()) {
    const auto comma = reasons.find(',');
    std::string_view one = reasons.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    // A device's own fault words (anything "-error" that is not listed)
    // still mean the printer cannot print.
    const std::uint32_t b = bits_of_reason(one);
    bits |= b;
    if (b == 0 && one.ends_with("-error")) bits |= kError;
    if (comma == std::string_view::npos) break;
    reasons.remove_prefix(comma + 1);
  }
  return bits;
}

std::expected<SpoolerList, std::string> enumerate_spooler() {
  cups_dest_t* dests = nullptr;
  const int n = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  if (n <= 0) {
    if (dests) cupsFreeDests(n, dests);
    // No queue is an empty list; a server that cannot be reached is a failure.
    if (cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
      return std::unexpected(std::string(cupsLastErrorString()));
    }
    return SpoolerList{};
  }
  SpoolerList list;
  for (int i = 0; i < n; ++i) {
    cups_dest_t& d = dests[i];
    if (d.instance) continue;
    SpoolerPrinter p;
    p.name = d.name;
    const char* uri = cupsGetOption("device-uri", d.num_options, d.options);
    p.port = uri ? uri : "";
    const char* type = cupsGetOption("printer-type", d.num_options, d.options);
    const unsigned long type_bits = type ? std::strtoul(type, nullptr, 10) : 0;
    p.color = (type_bits & CUPS_PRINTER_COLOR) != 0;
    p.duplex = (type_bits & CUPS_PRINTER_DUPLEX) != 0;
    const char* state = cupsGetOption("printer-state", d.num_options, d.options);
    const char* reasons = cupsGetOption("printer-state-reasons", d.num_options, d.options);
    const char* accepting = cupsGetOption("printer-is-accepting-jobs", d.num_options, d.options);
    p.status = cups_status_bits(state ? std::atoi(state) : IPP_PSTATE_IDLE, reasons ? reasons : "",
                                !accepting || std::strcmp(accepting, "false") != 0);
    // A queue removed since the list was read is listed without papers.
    if (auto media = cups_media_of(d)) {
      for (std::size_t k = 0; k < media->names.size(); ++k) {
        p.papers.push_back({media->names[k], static_cast<std::uint16_t>(k + 1)});
      }
      if (media->current) p.current_paper = static_cast<std::uint16_t>(*media->current + 1);
    }
    if (d.is_default) list.default_name = p.name;
    list.printers.push_back(std::move(p));
  }
  cupsFreeDests(n, dests);
  return list;
}

}  // namespace velkrin::platform
