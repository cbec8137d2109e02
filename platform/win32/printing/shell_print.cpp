// Documents printed by the application registered for their type, through
// the shell's "printto" and "print" verbs, on a single-threaded apartment.
#include <windows.h>
#include <shellapi.h>

#include "platform/printing.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

ShellPrintOutcome shell_print_document(const std::filesystem::path& file, const std::string& printer,
                                       bool is_default) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring path = file.wstring();
  const std::wstring quoted = L"\"" + win32::to_utf16(printer) + L"\"";
  ShellPrintOutcome out;
  out.printto_code = static_cast<int>(reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"printto", path.c_str(), quoted.c_str(), nullptr, SW_HIDE)));
  // "print" goes to the default printer only: tried only when that is the
  // printer the job names.
  if (out.printto_code <= 32 && is_default) {
    out.print_code = static_cast<int>(reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"print", path.c_str(), nullptr, nullptr, SW_HIDE)));
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return out;
}

}  // namespace velkrin::platform
