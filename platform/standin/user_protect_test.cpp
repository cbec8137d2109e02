/*
 * Runs the protector against real key folders on disk: round trips, the error given for each kind
 * of unusable blob or key file, the choice of folder, and threads racing to make the first key.
 * Each test gets an empty root_, and user() puts a protector on a subfolder of it, so two names
 * act as two users. The key file comes with the first protect, not with create, so tests protect
 * something before they touch protect.key.
 */
#include "platform/user_protect.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace velkrin::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class UserProtect : public ::testing::Test {
 protected:
  // Process id and test name keep concurrent runs apart; the removal clears what a stopped run
  // with the same id may have left.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("velkrin_protect_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Calling it again with the same name gives another protector on the same key folder, not a new
  // user.
  UserProtector user(const std::string& who) {
    auto p = UserProtector::create(root_ / who);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }

  std::filesystem::path root_;
  const std::vector<std::uint8_t> entropy_ = bytes_of("velkrin-test-entropy");
};

TEST_F(UserProtect, RoundTripsAndKeepsTheKeyPrivate) {
  const auto alice = user("alice");
  const auto secret = bytes_of("the private key of the HTTPS identity");
  auto blob = alice.protect(secret, entropy_, "Velkrin key");
  ASSERT_TRUE(blob) << blob.error().message();
  // The plaintext does not appear in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end());

  auto plain = alice.unprotect(*blob, entropy_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "alice" / "protect.key").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Empty data is a valid secret too.
  auto empty = alice.protect({}, entropy_, "");
  ASSERT_TRUE(empty);
  auto opened = alice.unprotect(*empty, entropy_);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST_F(UserProtect, RefusesEveryBlobItDidNotMakeForThisUserAndEntropy) {
  const auto alice = user("alice");
  const auto bob = user("bob");
  const auto carol = user("carol");
  auto blob = alice.protect(bytes_of("secret"), entropy_, "Velkrin key");
  ASSERT_TRUE(blob);
  // Without this bob would have no key, and his case below would give no_user_key, as carol's
  // does, instead of other_user.
  ASSERT_TRUE(bob.protect(bytes_of("bob's own"), entropy_, "Velkrin key"));  // bob has a key of his own

  auto flipped = *blob;
  flipped.back() ^= 0x01;
  auto flipped_description = *blob;
  // The flip turns 'V' (0x56) into 'v' (0x76), so the description stays readable text and only
  // authentication can notice.
  flipped_description[39] ^= 0x20;  // first byte of the description, which is authenticated
  // The description starts at offset 39, so 40 bytes keep just its first character.
  const std::vector<std::uint8_t> short_blob(blob->begin(), blob->begin() + 40);
  auto bad_magic = *blob;
  bad_magic[0] = 'X';

  struct Case {
    const char* what;
    const UserProtector& who;
    std::vector<std::uint8_t> blob;
    std::vector<std::uint8_t> entropy;
    UserProtectErrc expected;
  };
  // The expected code tells the causes apart: a different key is other_user, the right key with
  // failed authentication is damaged, and bytes that do not parse as a blob are
  // not_a_protected_blob.
  const Case cases[] = {
      {"another user", bob, *blob, entropy_, UserProtectErrc::other_user},
      {"a user without any key", carol, *blob, entropy_, UserProtectErrc::no_user_key},
      {"other entropy", alice, *blob, bytes_of("velkrin-test-entropx"), UserProtectErrc::damaged},
      {"no entropy", alice, *blob, {}, UserProtectErrc::damaged},
      {"a flipped ciphertext bit", alice, flipped, entropy_, UserProtectErrc::damaged},
      {"a changed description", alice, flipped_description, entropy_, UserProtectErrc::damaged},
      {"a truncated blob", alice, short_blob, entropy_, UserProtectErrc::not_a_protected_blob},
      {"another signature", alice, bad_magic, entropy_, UserProtectErrc::not_a_protected_blob},
      {"nothing", alice, {}, entropy_, UserProtectErrc::not_a_protected_blob},
  };
  for (const auto& c : cases) {
    auto r = c.who.unprotect(c.blob, c.entropy);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), make_error_code(c.expected)) << c.what << ": " << r.error().message();
  }
  // Refusing never creates a key for a user who had none.
  EXPECT_FALSE(std::filesystem::exists(root_ / "carol"));
}

TEST_F(UserProtect, RefusesAKeyFileOthersCanRead) {
  const auto alice = user("alice");
  auto blob = alice.protect(bytes_of("secret"), entropy_, "Velkrin key");
  ASSERT_TRUE(blob);
  const auto key = root_ / "alice" / "protect.key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto r = alice.unprotect(*blob, entropy_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), make_error_code(UserProtectErrc::bad_key_file));
  // Protecting is refused too, so no new secret is put under a key that others could have read.
  EXPECT_EQ(alice.protect(bytes_of("x"), entropy_, "").error(), make_error_code(UserProtectErrc::bad_key_file));

  // A truncated key file is refused as well, never used or replaced.
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  // The mode is 0600 again by now, so the length, 16 bytes instead of 32, is the only reason left
  // to refuse.
  std::filesystem::resize_file(key, 16);
  EXPECT_EQ(alice.unprotect(*blob, entropy_).error(), make_error_code(UserProtectErrc::bad_key_file));
  EXPECT_EQ(std::filesystem::file_size(key), 16u);
}

// A key file changed in place is the file at fault: refused as unusable,
// not taken for another user's key that every blob was made with.
TEST_F(UserProtect, AChangedKeyFileIsRefusedAsUnusable) {
  const auto alice = user("alice");
  auto blob = alice.protect(bytes_of("secret"), entropy_, "Velkrin key");
  ASSERT_TRUE(blob);
  const auto key = root_ / "alice" / "protect.key";
  std::string bytes;
  {
    std::ifstream in(key, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.size(), 32u);
  // One flipped bit keeps the length at 32, and rewriting the existing file keeps its mode, so
  // neither of those checks can cause the refusal.
  bytes[5] = static_cast<char>(bytes[5] ^ 0x10);
  {
    // The inner scope closes the stream, so the bytes are on file before the protector reads them.
    std::ofstream out(key, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  EXPECT_EQ(alice.unprotect(*blob, entropy_).error(), make_error_code(UserProtectErrc::bad_key_file));
  EXPECT_EQ(alice.protect(bytes_of("x"), entropy_, "").error(), make_error_code(UserProtectErrc::bad_key_file));
  // A key made anew after the old one went is checked against its own id.
  std::filesystem::remove(key);
  // Only protect.key was removed; an id file left from the old key must not condemn the new one.
  auto fresh = alice.protect(bytes_of("y"), entropy_, "");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(alice.unprotect(*fresh, entropy_));
}

TEST_F(UserProtect, TheEnvironmentChoosesTheFolderWhenTheCallerDoesNot) {
  const auto folder = root_ / "from-env";
  ASSERT_EQ(::setenv("VELKRIN_PROTECT_DIR", folder.c_str(), 1), 0);
  // The variable is read here and unset straight after, before an assertion can leave the test, so
  // it does not leak into others. The protector keeps the folder it found.
  auto p = UserProtector::create();
  ::unsetenv("VELKRIN_PROTECT_DIR");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key_folder(), folder);
  ASSERT_TRUE(p->protect(bytes_of("x"), entropy_, ""));
  EXPECT_TRUE(std::filesystem::exists(folder / "protect.key"));

  // The caller's folder wins over the environment.
  ASSERT_EQ(::setenv("VELKRIN_PROTECT_DIR", folder.c_str(), 1), 0);
  auto q = UserProtector::create(root_ / "given");
  ::unsetenv("VELKRIN_PROTECT_DIR");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->key_folder(), root_ / "given");
}

TEST_F(UserProtect, RacingFirstUsersAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> blobs(kThreads);
  {
    // The jthreads join at the end of this block, so every slot of blobs is final before it is
    // read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Each thread has its own protector, so the racers can agree only through the folder.
        auto p = UserProtector::create(root_ / "shared");
        auto b = p->protect(bytes_of("racer " + std::to_string(i)), entropy_, "");
        // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
        // A failed protect leaves the slot empty, which the unprotect below then reports.
        if (b) blobs[static_cast<std::size_t>(i)] = *b;
      });
  }
  const auto alice = user("shared");
  for (int i = 0; i < kThreads; ++i) {
    // One protector must open all eight blobs; had two racers kept different keys, some would be
    // refused.
    auto plain = alice.unprotect(blobs[static_cast<std::size_t>(i)], entropy_);
    ASSERT_TRUE(plain) << i << ": " << plain.error().message();
  }
  // Only the key itself (and its id, unless a racer took a stale one away
  // just after it was written) is left in the folder: no temporary files.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "shared")) names.insert(e.path().filename());
  // Erasing a name that is absent does nothing, so the check holds with or without the id file.
  names.erase("protect.key.id");
  EXPECT_EQ(names, (std::set<std::string>{"protect.key"}));
}

}  // namespace
}  // namespace velkrin::platform
