// The printer list from the Windows spooler: local and connected printers at
// level 2, their papers and capabilities from the driver, the default printer.
#include <windows.h>
#include <winspool.h>

#include <cstdio>
#include <vector>

#include "platform/printing.h"
#include "platform/win32/error.h"
#include "platform/win32/printing/driver.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace win32 {

// Lists the printers with what their drivers report, and words Windows error codes for the user.
// enumerate_spooler reads the printer records into one buffer, finds the default printer, then
// queries each driver by printer name and port. Those queries go through device_capability,
// directly or by way of printer_papers. Names leave as UTF-8 copies, so nothing in the returned
// list points into the buffer.
std::string hresult_code_text(std::uint32_t hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string message = system_message(hr);
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

// Wraps the plain error code first: 5 becomes 0x80070005.
std::string hresult_text(std::uint32_t win32_error) {
  return hresult_code_text(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(win32_error)));
}

// With a null output this gives a count or a yes/no value, and -1 on failure.
int device_capability(const std::wstring& name, const std::wstring& port, WORD capability, wchar_t* output) {
  return static_cast<int>(DeviceCapabilitiesW(name.c_str(), port.c_str(), capability, output, nullptr));
}

std::vector<SpoolerPaper> printer_papers(const std::wstring& name, const std::wstring& port) {
  std::vector<SpoolerPaper> out;
  const int n = device_capability(name, port, DC_PAPERNAMES, nullptr);
  // Also covers the -1 of a failed query, before n is used as a size.
  if (n < 1 || n > 512) return out;
  // The driver writes each name into a fixed slot of 64 characters.
  std::vector<wchar_t> names(static_cast<std::size_t>(n) * 64, L'\0');
  std::vector<WORD> ids(static_cast<std::size_t>(n), 0);
  device_capability(name, port, DC_PAPERNAMES, names.data());
  // Paper numbers are 16 bits wide, as wchar_t is on Windows; the cast only satisfies the
  // parameter's type. They come in the same order as the names.
  device_capability(name, port, DC_PAPERS, reinterpret_cast<wchar_t*>(ids.data()));
  for (int i = 0; i < n; ++i) {
    const wchar_t* slot = names.data() + static_cast<std::size_t>(i) * 64;
    // A name that fills its slot has no terminator, so the scan also stops at 64.
    std::size_t len = 0;
    while (len < 64 && slot[len] != L'\0') ++len;
    bool blank = true;
    for (std::size_t k = 0; k < len; ++k) {
      if (!iswspace(slot[k])) blank = false;
    }
    if (blank) continue;
    out.push_back({to_utf8(std::wstring_view(slot, len)), ids[static_cast<std::size_t>(i)]});
  }
  return out;
}

}  // namespace win32

std::expected<SpoolerList, std::string> enumerate_spooler() {
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, returned = 0;
  // Called without a buffer just to learn the size in bytes.
  EnumPrintersW(kFlags, nullptr, 2, nullptr, 0, &needed, &returned);
  if (needed == 0) return SpoolerList{};
  std::vector<std::uint64_t> buffer;
  // A printer added between the size query and the read makes the buffer
  // too small: read again with the new size rather than fail the list.
  for (int attempt = 0;; ++attempt) {
    // Rounded up to 64-bit elements, which also align the pointers inside the records.
    buffer.assign((needed + 7) / 8, 0);
    if (EnumPrintersW(kFlags, nullptr, 2, reinterpret_cast<BYTE*>(buffer.data()),
                      static_cast<DWORD>(buffer.size() * 8), &needed, &returned)) {
      break;
    }
    const DWORD err = GetLastError();
    // A failed read has already put the new size in needed for the next pass. The fifth failure is
    // final, as is any other error.
    if (err != ERROR_INSUFFICIENT_BUFFER || attempt == 4) return std::unexpected(win32::hresult_text(err));
  }
  SpoolerList list;
  DWORD len = 0;
  GetDefaultPrinterW(nullptr, &len);
  if (len > 0) {
    std::wstring name(len, L'\0');
    if (GetDefaultPrinterW(name.data(), &len)) {
      // The length counts the terminator: a three-letter name arrives as 4 characters and is cut
      // to 3.
      name.resize(wcsnlen(name.c_str(), name.size()));
      list.default_name = win32::to_utf8(name);
    }
  }
  // The strings these records point to lie in the same buffer, so it must outlive the loop.
  const auto* infos = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  for (DWORD i = 0; i < returned; ++i) {
    const PRINTER_INFO_2W& info = infos[i];
    const std::wstring name = info.pPrinterName ? info.pPrinterName : L"";
    const std::wstring port = info.pPortName ? info.pPortName : L"";
    SpoolerPrinter p;
    p.name = win32::to_utf8(name);
    p.port = win32::to_utf8(port);
    p.papers = win32::printer_papers(name, port);
    if (info.pDevMode) p.current_paper = static_cast<std::uint16_t>(info.pDevMode->dmPaperSize);
    // Compared with 1, so a driver that fails with -1 counts as having no colour; duplex works the
    // same way.
    p.color = win32::device_capability(name, port, DC_COLORDEVICE, nullptr) == 1;
    p.duplex = win32::device_capability(name, port, DC_DUPLEX, nullptr) == 1;
    p.status = info.Status;
    list.printers.push_back(std::move(p));
  }
  return list;
}

}  // namespace velkrin::platform
