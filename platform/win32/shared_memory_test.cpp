/*
 * Checks SharedMemory on real named Windows sections: creation, later opening, lifetime, size
 * rules, accepted names and refusal of sections with the wrong owner or access. The fixture gives
 * each test its own section name, and plant() makes a section under that name by direct Win32
 * calls, so that create_or_open and open_existing meet one they did not make. Planted handles stay
 * open until TearDown, which keeps those sections and their names alive while a test runs.
 */
#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <optional>
#include <string>

#include "platform/win32/security.h"

namespace velkrin::platform {
namespace {

using Kind = SharedMemoryError::Kind;

// Widens char by char without decoding, so it is right for ASCII only; the names used here are
// ASCII.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The current user's SID in string form, for descriptors written in SDDL.
std::wstring user_sid_text() {
  const auto text = win32::current_user_sid_text();
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which only a void function
  // allows.
  EXPECT_TRUE(text);
  return text ? *text : std::wstring();
}

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs side by side apart, the test's name keeps tests within one run
    // apart.
    name_ = "velkrin-shm-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (HANDLE h : planted_) CloseHandle(h);
  }

  // Makes the section as another party would, with the descriptor given in
  // SDDL (empty: no descriptor at all, that is the system's default).
  // Returns false when the system does not let this process do so.
  bool plant(const std::wstring& sddl, std::size_t size) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!sddl.empty() && !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                               nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    // INVALID_HANDLE_VALUE backs the section with the paging file. The high half of the size is 0,
    // so the size must fit in 32 bits.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, sd ? &sa : nullptr, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), wide(name_).c_str());
    // Read before LocalFree, which may change the last error. For a name already in use the call
    // still returns a handle, but to the old section with its old descriptor; only this code tells
    // the two apart.
    const DWORD code = GetLastError();
    LocalFree(sd);
    if (h == nullptr) return false;
    EXPECT_NE(code, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    planted_.push_back(h);
    return true;
  }

  std::string name_;
  std::vector<HANDLE> planted_;
};

TEST_F(SharedMemoryTest, CreatesForOwnerOnlyAndSharesBytesWithLaterOpeners) {
  // Declared outside the block so that it outlives the other holders.
  std::optional<SharedMemory> kept;
  {
    auto first = SharedMemory::create_or_open(name_, 65536);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->created());
    EXPECT_EQ(first->data()[0], 0);
    EXPECT_EQ(first->data()[65535], 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->data()) % 4096, 0u);

    auto second = SharedMemory::create_or_open(name_, 65536);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_FALSE(second->created());
    auto third = SharedMemory::open_existing(name_, 65536);
    ASSERT_TRUE(third) << third.error().message;
    auto smaller = SharedMemory::open_existing(name_, 4096);
    ASSERT_TRUE(smaller) << smaller.error().message;
    // The size is the one asked for, not the section's 65536.
    EXPECT_EQ(smaller->size(), 4096u);

    first->data()[100] = 0x5A;
    EXPECT_EQ(second->data()[100], 0x5A);
    EXPECT_EQ(third->data()[100], 0x5A);
    EXPECT_EQ(smaller->data()[100], 0x5A);
    kept.emplace(std::move(*first));
  }
  // The moved-to object keeps the section and its name alive.
  EXPECT_EQ(kept->data()[100], 0x5A);
  auto fourth = SharedMemory::open_existing(name_, 65536);
  ASSERT_TRUE(fourth) << fourth.error().message;
  EXPECT_EQ(fourth->data()[100], 0x5A);
}

TEST_F(SharedMemoryTest, OpenExistingNeverCreatesAndTheNameGoesWithItsLastHolder) {
  auto r = SharedMemory::open_existing(name_, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::absent);
  // A second try shows that the first failed open left nothing behind under the name.
  EXPECT_FALSE(SharedMemory::open_existing(name_, 4096));
  {
    auto made = SharedMemory::create_or_open(name_, 4096);
    ASSERT_TRUE(made);
    // Removal succeeds while the section is held, yet the name still opens: it goes only when the
    // block ends and the last holder closes.
    EXPECT_TRUE(remove_shared_memory(name_));
    EXPECT_TRUE(SharedMemory::open_existing(name_, 4096));
  }
  auto gone = SharedMemory::open_existing(name_, 4096);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Kind::absent);
}

// A section that someone else made, or that is open to other users, is
// never used: it could let another account watch or feed the camera.
TEST_F(SharedMemoryTest, RefusesSectionsNotSafelyOurs) {
  const std::wstring me = user_sid_text();
  struct Case {
    const char* what;
    std::wstring sddl;
  };
  // Each differs in one point from the descriptor SizeRules shows to be accepted, this user as
  // owner and sole entry: full access for Everyone (WD), read access for Users (BU), a null DACL,
  // which grants everyone everything, or Administrators (BA) as owner.
  const Case cases[] = {
      {"open to everyone", L"O:" + me + L"D:P(A;;GA;;;" + me + L")(A;;GA;;;WD)"},
      {"readable by every user", L"O:" + me + L"D:P(A;;GA;;;" + me + L")(A;;GR;;;BU)"},
      {"no DACL at all", L"O:" + me + L"D:NO_ACCESS_CONTROL"},
      {"owned by the administrators", L"O:BAD:P(A;;GA;;;" + me + L")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    name_ += "x";  // a fresh name per case: the planted sections stay alive
    if (!plant(c.sddl, 8192)) {
      ADD_FAILURE() << "could not plant the section (error " << GetLastError() << ")";
      continue;
    }
    auto created = SharedMemory::create_or_open(name_, 8192);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, Kind::refused) << created.error().message;
    auto opened = SharedMemory::open_existing(name_, 8192);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::refused) << opened.error().message;
  }
}

TEST_F(SharedMemoryTest, SizeRules) {
  const std::wstring me = user_sid_text();
  // Owner and access are acceptable here, so the refusals below come from size alone. Against 8192
  // bytes, create_or_open takes exactly 8192, while open_existing takes 4096 as well but not
  // 16384.
  ASSERT_TRUE(plant(L"O:" + me + L"D:P(A;;GA;;;" + me + L")", 8192));
  EXPECT_TRUE(SharedMemory::create_or_open(name_, 8192));
  EXPECT_TRUE(SharedMemory::open_existing(name_, 4096));
  // Another size is somebody else's section.
  auto other = SharedMemory::create_or_open(name_, 16384);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::refused);
  auto larger = SharedMemory::open_existing(name_, 16384);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().kind, Kind::refused);
  EXPECT_FALSE(SharedMemory::create_or_open(name_ + "-empty", 0));
}

TEST_F(SharedMemoryTest, RejectsNamesThatAreNotOneComponent) {
  // A prefix does not count as the component: "Global\" has nothing after it, and "Global\a\b" has
  // two parts after it.
  for (const char* bad : {"", "a/b", "a\\b", "Global\\", "Global\\a\\b", ".", ".."}) {
    auto r = SharedMemory::create_or_open(bad, 4096);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::refused);
  }
  for (const std::string& good : {"Global\\" + name_, "Local\\" + name_}) {
    auto ok = SharedMemory::create_or_open(good, 4096);
    EXPECT_TRUE(ok) << good << ": " << (ok ? "" : ok.error().message);
  }
}

}  // namespace
}  // namespace velkrin::platform
