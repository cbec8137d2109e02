#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

namespace velkrin::platform {
namespace {

// Windows keeps the whole name, in UTF-16.
TEST(ThreadName, NamesTheCallingThread) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get_description = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) GTEST_SKIP() << "this system keeps no thread names";
  std::wstring name;
  std::thread([&] {
    set_current_thread_name("velkrin-a-rather-long-name \xc3\xa9");
    PWSTR text = nullptr;
    if (SUCCEEDED(get_description(GetCurrentThread(), &text)) && text != nullptr) {
      name = text;
      LocalFree(text);
    }
  }).join();
  EXPECT_EQ(name, L"velkrin-a-rather-long-name \u00e9");
}

}  // namespace
}  // namespace velkrin::platform
