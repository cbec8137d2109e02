/*
 * Runs several claims on one application id inside a single process and checks who gets the guard.
 * The first claim yields a guard served over a named pipe; a further claim sends its arguments and
 * folder there and ends as HandedOver, while the first claim's callback stores them in Received
 * under its mutex. The tests cover repeated handovers, claiming again after the guard is
 * destroyed, and bytes on the pipe that are no valid start.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/security.h"
#include "platform/win32/text.h"

namespace velkrin::platform {
namespace {

// One application id per test process, so parallel runs do not meet.
std::string app_id(std::string_view test) {
  return "app.velkrin.test-" + std::string(test) + "-" + std::to_string(GetCurrentProcessId());
}

struct Received {
  std::mutex mu;
  std::vector<LaterStart> starts;
  SingleInstanceGuard::OnLaterStart sink() {
    // The callback captures this, so a Received has to be declared before the guard that uses it
    // and is then destroyed after it.
    return [this](LaterStart s) {
      std::lock_guard lock(mu);
      starts.push_back(std::move(s));
    };
  }
};

// Only a guard is passed on; an error or a handover records a failure and gives null, which
// callers check before they go on.
std::unique_ptr<SingleInstanceGuard> expect_claimed(
    std::expected<std::variant<std::unique_ptr<SingleInstanceGuard>, SingleInstanceGuard::HandedOver>,
                  std::error_code>
        r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || !std::holds_alternative<std::unique_ptr<SingleInstanceGuard>>(*r)) {
    ADD_FAILURE() << "not claimed";
    return nullptr;
  }
  return std::move(std::get<std::unique_ptr<SingleInstanceGuard>>(*r));
}

std::wstring pipe_name(const std::string& id) {
  auto sid = win32::current_user_sid();
  EXPECT_TRUE(sid.has_value());
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<PSID>(sid->data()), &text);
  // Must match the name the claim listens on: the id, a dash and the user's SID as text, as in
  // app.velkrin.test-junk-4242-S-1-5-18.
  std::wstring name = L"\\\\.\\pipe\\" + win32::to_utf16(id) + L"-" + text;
  LocalFree(text);
  return name;
}

TEST(SingleInstancePipe, LaterStartHandsItsArgumentsToTheRunningCopy) {
  const auto id = app_id("hand");
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(id, {{"velkrin.exe"}, "C:\\"}, got.sink()));
  ASSERT_TRUE(first);
  // Holds what a careless encoding would lose: an empty argument, a space, a byte that is not
  // UTF-8 and a NUL, kept by the explicit length of 3.
  const LaterStart later{{"velkrin.exe", "--minimized", "", "C:\\x y.txt", std::string("\xff\x00z", 3)}, "D:\\w"};
  for (int round = 0; round < 2; ++round) {  // the pipe serves one start after another
    auto second = SingleInstanceGuard::claim(id, later, [](LaterStart) { ADD_FAILURE() << "second copy runs"; });
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard::HandedOver>(*second));
  }
  std::lock_guard lock(got.mu);  // handed over only after the callback returned
  ASSERT_EQ(got.starts.size(), 2u);
  EXPECT_EQ(got.starts[1].args, later.args);
  EXPECT_EQ(got.starts[1].working_folder, later.working_folder);
}

TEST(SingleInstancePipe, TheClaimIsFreeAgainOnceTheRunningCopyIsGone) {
  const auto id = app_id("free");
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(id, {{"velkrin.exe"}, "C:\\"}, got.sink()));
  first.reset();
  auto again = expect_claimed(SingleInstanceGuard::claim(id, {{"velkrin.exe"}, "C:\\"}, got.sink()));
  EXPECT_TRUE(again);
  EXPECT_TRUE(got.starts.empty());
}

TEST(SingleInstancePipe, GarbageOnThePipeIsDroppedAndServingGoesOn) {
  const auto id = app_id("junk");
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(id, {{"velkrin.exe"}, "C:\\"}, got.sink()));
  ASSERT_TRUE(first);
  const std::string junk = "GET / HTTP/1.1\r\n";
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The pipe may not be ready for a client right after the claim, so opening is tried up to 100
  // times, 20 ms apart, about two seconds in all.
  for (int i = 0; i < 100 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileW(pipe_name(id).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) Sleep(20);
  }
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(pipe, junk.data(), static_cast<DWORD>(junk.size()), &n, nullptr));
  char c = 0;
  // A failed read and a read of zero bytes both pass; only a byte that really arrives counts as an
  // acknowledgement.
  EXPECT_FALSE(ReadFile(pipe, &c, 1, &n, nullptr) && n == 1) << "no acknowledgement for junk";
  CloseHandle(pipe);

  auto second = SingleInstanceGuard::claim(id, {{"velkrin.exe", "ok"}, "C:\\"}, [](LaterStart) {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  std::lock_guard lock(got.mu);
  // Exactly one entry shows both that the junk never reached the callback and that the pipe still
  // served the real start after it.
  ASSERT_EQ(got.starts.size(), 1u);
  EXPECT_EQ(got.starts[0].args.back(), "ok");
}

}  // namespace
}  // namespace velkrin::platform
