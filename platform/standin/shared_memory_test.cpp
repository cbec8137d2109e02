/*
 * Runs SharedMemory against real POSIX objects, checking who may open a section, at what size and
 * under which name. The fixture gives every test its own section name and removes it before and
 * after. Refusal cases plant an object with raw system calls first, then expect both ways of
 * opening to turn it down.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace velkrin::platform {
namespace {

using Kind = SharedMemoryError::Kind;

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side apart; the removal
    // that follows clears what an earlier aborted run may have left.
    name_ = "velkrin-shm-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)remove_shared_memory(name_);
  }
  void TearDown() override { (void)remove_shared_memory(name_); }

  // Makes the object as another party would, bypassing our checks.
  void plant(mode_t mode, off_t size, uid_t owner) {
    const std::string path = "/" + name_;
    int fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // fchmod sets the exact mode, whereas a mode passed to shm_open would lose the bits in the
    // umask.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    if (owner != ::geteuid()) {
      ASSERT_EQ(::fchown(fd, owner, static_cast<gid_t>(-1)), 0);
    }
    ::close(fd);
  }

  mode_t mode_of() {
    struct stat st{};
    // Linux shows shared memory objects as files in /dev/shm, so plain stat can read the mode; the
    // 07777 mask drops the file type bits.
    const std::string path = "/dev/shm/" + name_;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string name_;
};

TEST_F(SharedMemoryTest, CreatesForOwnerOnlyAndSharesBytesWithLaterOpeners) {
  auto first = SharedMemory::create_or_open(name_, 65536);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->created());
  EXPECT_EQ(mode_of(), 0600u);
  EXPECT_EQ(first->data()[0], 0);
  EXPECT_EQ(first->data()[65535], 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first->data()) % 4096, 0u);

  auto second = SharedMemory::create_or_open(name_, 65536);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->created());
  auto third = SharedMemory::open_existing(name_, 65536);
  ASSERT_TRUE(third) << third.error().message;

  // The three mappings lie at different addresses, so seeing the byte through the other two proves
  // they share one object.
  first->data()[100] = 0x5A;
  EXPECT_EQ(second->data()[100], 0x5A);
  EXPECT_EQ(third->data()[100], 0x5A);
}

TEST_F(SharedMemoryTest, OpenExistingNeverCreates) {
  auto r = SharedMemory::open_existing(name_, 4096);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::absent);
  // The second attempt shows that the failed first one left no object behind.
  EXPECT_FALSE(SharedMemory::open_existing(name_, 4096));
}

// A section that someone else made, or that is open to other users, is
// never used: it could let another account watch or feed the camera.
TEST_F(SharedMemoryTest, RefusesSectionsNotSafelyOurs) {
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  const Case cases[] = {
      {"world readable and writable", 0666, ::geteuid()},
      {"group readable", 0640, ::geteuid()},
      {"owned by another user", 0600, static_cast<uid_t>(::geteuid() + 4242)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)remove_shared_memory(name_);
    // plant creates with O_EXCL, so the object of the previous round has to be gone by now.
    plant(c.mode, 8192, c.owner);
    auto created = SharedMemory::create_or_open(name_, 8192);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, Kind::refused);
    auto opened = SharedMemory::open_existing(name_, 8192);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, Kind::refused);
  }
}

TEST_F(SharedMemoryTest, SizeRules) {
  // A creator that died before sizing the object left it empty: the next
  // creator sizes it, an opener does not take it.
  plant(0600, 0, ::geteuid());
  // The object has 0 bytes, not 8192, and an opener may not grow it, so it is refused.
  EXPECT_FALSE(SharedMemory::open_existing(name_, 8192));
  auto grown = SharedMemory::create_or_open(name_, 8192);
  ASSERT_TRUE(grown) << grown.error().message;
  // created() tells who made the object, not who sized it, so it stays false although this call
  // grew the section from 0 to 8192.
  EXPECT_FALSE(grown->created());
  EXPECT_TRUE(SharedMemory::open_existing(name_, 8192));
  // Another size is somebody else's section.
  auto other = SharedMemory::create_or_open(name_, 16384);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::refused);
  // 8192 bytes are fewer than the 16384 asked for; an opener accepts a larger object but not a
  // smaller one.
  EXPECT_FALSE(SharedMemory::open_existing(name_, 16384));
}

TEST_F(SharedMemoryTest, RejectsNamesThatAreNotOneComponent) {
  for (const char* bad : {"", "a/b", "/lead", ".", ".."}) {
    auto r = SharedMemory::create_or_open(bad, 4096);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, Kind::refused);
  }
  // The Windows-style global name is usable as it is.
  const std::string global = "Global\\" + name_;
  auto ok = SharedMemory::create_or_open(global, 4096);
  EXPECT_TRUE(ok);
  (void)remove_shared_memory(global);
}

}  // namespace
}  // namespace velkrin::platform
