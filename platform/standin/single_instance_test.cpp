/*
 * Exercises claims with real locks and sockets in a temporary runtime folder: handing over,
 * claiming again, replacing a leftover socket, dropping junk and refusing an unsuitable folder.
 * The running copy and the later start share this one process, which works because flock belongs
 * to the opened file: a second open of the lock file is turned away like one from another process.
 * While the test thread waits in the second claim, the first guard's thread stores what arrives in
 * Received, whose mutex guards the list between them.
 */
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkrin::platform {
namespace {

constexpr std::string_view kApp = "app.velkrin.test";

// A private runtime folder (XDG_RUNTIME_DIR) per test.
class SingleInstance : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart; the folder is emptied first in
  // case an earlier process with the same id left one.
  void SetUp() override {
    runtime_ = std::filesystem::temp_directory_path() / ("velkrin_rt_" + std::to_string(::getpid()));
    std::filesystem::remove_all(runtime_);
    std::filesystem::create_directories(runtime_);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied, because the setenv below may invalidate the pointer from getenv.
    if (old) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable is told from an empty one, so each comes back as it was. Guards are locals
    // of the test bodies and are gone before the folder is removed here.
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(runtime_);
  }

  // Later starts the running copy received.
  struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LaterStart> starts;
    // The callback keeps a pointer to this object, so a Received must outlive the guard it is
    // given to. The tests declare it first: locals are destroyed in reverse order, and the guard
    // joins its thread before the list goes.
    SingleInstanceGuard::OnLaterStart sink() {
      return [this](LaterStart s) {
        std::lock_guard lock(mu);
        starts.push_back(std::move(s));
        cv.notify_all();
      };
    }
  };

  // Moves the guard out of the result. Otherwise it records a failure and returns null, since
  // ASSERT macros cannot be used in a function that returns a value; callers check for null before
  // going on.
  static std::unique_ptr<SingleInstanceGuard> expect_claimed(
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

  std::filesystem::path runtime_;
  std::optional<std::string> saved_;
};

TEST_F(SingleInstance, LaterStartHandsItsArgumentsToTheRunningCopy) {
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/a"}, got.sink()));
  ASSERT_TRUE(first);
  const auto folder = runtime_ / std::string(kApp);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Arguments of any form travel unchanged, empty ones and odd bytes too.
  const LaterStart later{{"velkrin", "--minimized", "", "C:\\x y.txt", std::string("\xff\x00z", 3)}, "/work dir"};
  // This callback would run only if the second claim had won and then received a start itself.
  auto second = SingleInstanceGuard::claim(kApp, later, [](LaterStart) { ADD_FAILURE() << "second copy runs"; });
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard::HandedOver>(*second));
  std::lock_guard lock(got.mu);  // handed over only after the callback returned
  ASSERT_EQ(got.starts.size(), 1u);
  // The last argument was built with an explicit length of 3, so its null byte is part of the
  // comparison: a transfer that stopped at nulls would fail here.
  EXPECT_EQ(got.starts[0].args, later.args);
  EXPECT_EQ(got.starts[0].working_folder, later.working_folder);
}

TEST_F(SingleInstance, TheClaimIsFreeAgainOnceTheRunningCopyIsGone) {
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, got.sink()));
  // Returns only after the thread has ended and the lock is released, so the next claim needs no
  // waiting or retry.
  first.reset();
  auto again = expect_claimed(SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, got.sink()));
  EXPECT_TRUE(again);
  EXPECT_TRUE(got.starts.empty());
}

TEST_F(SingleInstance, SocketLeftByACrashedCopyIsReplaced) {
  const auto folder = runtime_ / std::string(kApp);
  std::filesystem::create_directories(folder);
  // Set explicitly because create_directories follows the umask: 022 would give 0755, and a folder
  // that others can read is refused.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // A bound socket whose owner is gone: connecting to it is refused.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket file and close does not remove it, which leaves what a crash would. If
  // claim did not unlink it, its own bind would fail with EADDRINUSE.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);

  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, got.sink()));
  ASSERT_TRUE(first);
  // Getting through shows that the new socket at the old path is really served, not just that the
  // lock was free.
  auto second = SingleInstanceGuard::claim(kApp, {{"velkrin", "b"}, "/"}, [](LaterStart) {});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard::HandedOver>(*second));
  std::lock_guard lock(got.mu);
  EXPECT_EQ(got.starts.size(), 1u);
}

TEST_F(SingleInstance, GarbageOnTheSocketIsDroppedAndServingGoesOn) {
  Received got;
  auto first = expect_claimed(SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, got.sink()));
  ASSERT_TRUE(first);
  const std::string path = (runtime_ / std::string(kApp) / "instance.sock").string();
  for (std::string junk : {std::string("HTTP/1.1 GET /"), std::string("VKS1\xff\xff\xff\xff", 8)}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    // The shutdown above ends the data, so a reader wanting more bytes fails at once instead of
    // waiting out its timeout. An acknowledgement would make recv return 1; closing gives 0 and a
    // reset -1.
    char c;
    EXPECT_LE(::recv(fd, &c, 1, 0), 0) << "no acknowledgement for junk";  // end or reset
    ::close(fd);
  }
  auto second = SingleInstanceGuard::claim(kApp, {{"velkrin", "ok"}, "/"}, [](LaterStart) {});
  ASSERT_TRUE(second.has_value());
  std::lock_guard lock(got.mu);
  // Exactly one start: neither piece of junk reached the callback, and the thread outlived both.
  ASSERT_EQ(got.starts.size(), 1u);
  EXPECT_EQ(got.starts[0].args.back(), "ok");
}

TEST_F(SingleInstance, RuntimeFolderOpenToOthersIsRefused) {
  const auto folder = runtime_ / std::string(kApp);
  std::filesystem::create_directories(folder);
  // Mode 0750: reading and entering by the group is enough for a refusal, without any right to
  // write.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec,
                               std::filesystem::perm_options::replace);
  auto r = SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, [](LaterStart) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::permission_denied);
  // A symbolic link in its place is refused as well.
  std::filesystem::remove_all(folder);
  // The link points to a folder that exists, so the refusal does not come from a missing target.
  std::filesystem::create_directories(runtime_ / "elsewhere");
  std::filesystem::create_directory_symlink(runtime_ / "elsewhere", folder);
  r = SingleInstanceGuard::claim(kApp, {{"velkrin"}, "/"}, [](LaterStart) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::permission_denied);
}

}  // namespace
}  // namespace velkrin::platform
