/*
 * Sets the calling thread's name and reads a thread's name back, through system functions looked
 * up in kernel32.dll at run time. Each lookup happens once and its result is kept, null included;
 * with a null pointer, naming does nothing and reading gives nullopt.
 */
#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win32/text.h"
#include "platform/win32/thread_description.h"

namespace velkrin::platform {

void set_current_thread_name(std::string_view name) {
  // Looked up rather than linked: systems before Windows 10 (1607) lack it,
  // and a thread without a name still runs.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  (void)set_description(GetCurrentThread(), win32::to_utf16(name).c_str());
}

namespace win32 {

namespace {

using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetDescription get_description() {
  static const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  return get;
}

}  // namespace

bool keeps_thread_names() { return get_description() != nullptr; }

std::optional<std::wstring> thread_description(HANDLE thread) {
  const auto get = get_description();
  PWSTR text = nullptr;
  if (get == nullptr || FAILED(get(thread, &text)) || text == nullptr) return std::nullopt;
  std::wstring name = text;
  // The system allocates the text and leaves it to the caller to free, so it is copied into name
  // first.
  LocalFree(text);
  return name;
}

}  // namespace win32

}  // namespace velkrin::platform
