#pragma once
// Driver queries shared by the printer list and the page device.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/printing.h"

namespace velkrin::platform::win32 {

// The system's message and the HRESULT of a Win32 error as "0x" and eight
// hexadecimal digits in parentheses; only the code without a message.
std::string hresult_text(std::uint32_t win32_error);
// The same for an HRESULT.
std::string hresult_code_text(std::uint32_t hr);
int device_capability(const std::wstring& name, const std::wstring& port, WORD capability, wchar_t* output);
// The driver's papers, blank names left out; empty when the driver cannot
// say or claims more than 512.
std::vector<SpoolerPaper> printer_papers(const std::wstring& name, const std::wstring& port);

}  // namespace velkrin::platform::win32
