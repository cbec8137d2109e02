/*
 * Checks that a name set from inside a thread reads back unchanged, using a throwaway thread so
 * the runner's own keeps its name.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/win32/thread_description.h"

namespace velkrin::platform {
namespace {

// Windows keeps the whole name, in UTF-16.
TEST(ThreadName, NamesTheCallingThread) {
  if (!win32::keeps_thread_names()) GTEST_SKIP() << "this system keeps no thread names";
  std::optional<std::wstring> name;
  std::thread([&] {
    // Bytes c3 a9 are é in UTF-8, one UTF-16 unit below.
    set_current_thread_name("velkrin-a-rather-long-name \xc3\xa9");
    name = win32::thread_description(GetCurrentThread());
  }).join();
  EXPECT_EQ(name, L"velkrin-a-rather-long-name \u00e9");
}

}  // namespace
}  // namespace velkrin::platform
