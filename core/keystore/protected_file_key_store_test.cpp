/*
 * Runs the file-backed key store against real folders in a temporary directory, checking both its
 * results and the files it leaves. Each test gets its stores from store_for, which ties a user
 * name to a protection folder. Stores made for the same name share that folder, which is how a
 * test plays a later start; different names play different users. The keys folder is passed
 * separately, so two users can be pointed at the same files.
 */
#include "core/keystore/protected_file_key_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "core/fs/atomic_file.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/user_protect_probe.h"

namespace velkrin::keystore {
namespace {

namespace stdfs = std::filesystem;

class ProtectedFileKeyStoreTest : public ::testing::Test {
 protected:
  // A store for a user whose protection key lives in its own folder.
  ProtectedFileKeyStore store_for(const std::string& user, const stdfs::path& keys) {
    // This folder lies beside the keys folder and not in it, so files_in sees only what the store
    // wrote there.
    auto protector = platform::UserProtector::create(root_ / ("protect-" + user));
    // ASSERT_TRUE returns without a value, so it cannot be used in a function that returns a
    // store.
    EXPECT_TRUE(protector);
    return ProtectedFileKeyStore(keys, *protector);
  }

  std::vector<std::string> files_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay above root_, whose initialiser reads this member; fields are built in the order they
  // are declared.
  platform::testing::TempDir temp_{"velkrin_keystore"};
  stdfs::path root_ = temp_.path();
};

TEST_F(ProtectedFileKeyStoreTest, StoresEachEntryProtectedInOneFile) {
  const auto keys = root_ / "data" / "keys";  // missing folders are made by the first put
  auto store = store_for("alice", keys);
  const std::string secret = "0123456789abcdef-private-key-material";
  ASSERT_TRUE(store.put("noise-static", as_bytes(secret)));
  ASSERT_TRUE(store.put("noise-static", as_bytes(secret)));  // replacing leaves no temporary behind
  EXPECT_EQ(files_in(keys), std::vector<std::string>{"noise-static.dpapi"});

  // On disk only the protected form: the secret does not appear in the file.
  const auto on_disk = *velkrin::fs::read_file(keys / "noise-static.dpapi");
  // std::search returns the end of the file's bytes when the secret is nowhere in them.
  EXPECT_EQ(std::search(on_disk.begin(), on_disk.end(), secret.begin(), secret.end()), on_disk.end());

  // A second store object (a later start) over the same folders reads it back.
  auto later = store_for("alice", keys);
  auto got = later.get("noise-static");
  // Two layers: the call succeeded, and it found an entry.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(as_chars(**got), secret);
}

TEST_F(ProtectedFileKeyStoreTest, MissingEntriesAreNoneNotErrors) {
  auto store = store_for("alice", root_ / "keys");
  auto got = store.get("tls-cert");  // the folder does not even exist yet
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(*store.remove("tls-cert"), false);
  EXPECT_TRUE(store.list()->empty());

  ASSERT_TRUE(store.put("tls-cert", as_bytes("c")));
  EXPECT_EQ(*store.remove("tls-cert"), true);
  EXPECT_FALSE(stdfs::exists(root_ / "keys" / "tls-cert.dpapi"));
}

TEST_F(ProtectedFileKeyStoreTest, ListsOnlyValidEntryFiles) {
  const auto keys = root_ / "keys";
  auto store = store_for("alice", keys);
  ASSERT_TRUE(store.put("tls-key", as_bytes("k")));
  ASSERT_TRUE(store.put("noise-static", as_bytes("n")));
  // A lone "-" is a valid id. Its byte 0x2D is below those of the letters, so it comes first in
  // the sorted list.
  ASSERT_TRUE(store.put("-", as_bytes("h")));
  // Each stray is left out for its own reason: a temporary file's ending, a stem with an
  // upper-case letter, an empty stem, another ending, and an ending one letter too long.
  for (const char* stray : {"tls-cert.dpapi.tmp", "Upper.dpapi", ".dpapi", "notes.txt", "tls-cert.dpapix"})
    std::ofstream(keys / stray) << "x";
  EXPECT_EQ(*store.list(), (std::vector<std::string>{"-", "noise-static", "tls-key"}));
}

TEST_F(ProtectedFileKeyStoreTest, RefusesBadNamesBeforeTouchingFiles) {
  const auto keys = root_ / "keys";
  auto store = store_for("alice", keys);
  const auto refusal = wire::error_new(101, "secret name");
  // 65 characters is one more than the longest name accepted below. The others try a path
  // separator, a way out of the folder, an upper-case letter, dots alone and the empty name.
  for (const std::string& name : {std::string(65, 'a'), std::string("a/b"), std::string("../escape"),
                                 std::string("Tls-key"), std::string(".."), std::string()}) {
    EXPECT_EQ(store.get(name).error(), refusal) << name;
    EXPECT_EQ(store.put(name, as_bytes("x")).error(), refusal) << name;
    EXPECT_EQ(store.remove(name).error(), refusal) << name;
    EXPECT_EQ(key_file_path(keys, name).error(), refusal) << name;
  }
  // put makes the folder only after the name has passed, so a missing folder shows that no refused
  // call got that far.
  EXPECT_FALSE(stdfs::exists(keys));
  EXPECT_FALSE(stdfs::exists(root_ / "escape.dpapi"));
  EXPECT_EQ(*key_file_path(keys, std::string(64, 'a')), keys / (std::string(64, 'a') + ".dpapi"));
}

TEST_F(ProtectedFileKeyStoreTest, AnotherUsersOrADamagedFileIsAnIoError) {
  // Where protection is tied to the login, both stores would have the same key and bob could read
  // alice's entry.
  if (!platform::testing::key_folder_stands_for_a_user()) {
    GTEST_SKIP() << "one protection key per login here: a test cannot play a second user";
  }
  const auto keys = root_ / "keys";
  auto alice = store_for("alice", keys);
  ASSERT_TRUE(alice.put("tls-key", as_bytes("alice's key")));

  auto bob = store_for("bob", keys);
  ASSERT_TRUE(bob.put("noise-static", as_bytes("bob's")));
  auto stolen = bob.get("tls-key");
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error(), wire::ProtocolError::io(make_error_code(platform::UserProtectErrc::other_user)));
  EXPECT_EQ(stolen.error().numeric_code(), 307);

  auto blob = *velkrin::fs::read_file(keys / "tls-key.dpapi");
  // Flipping one bit of the last byte keeps the length, so the blob is complete but altered.
  blob.back() ^= 1;
  ASSERT_TRUE(velkrin::fs::write_atomic(keys / "tls-key.dpapi", blob));
  EXPECT_EQ(alice.get("tls-key").error(),
            wire::ProtocolError::io(make_error_code(platform::UserProtectErrc::damaged)));

  // Read failures other than a missing file are errors too.
  stdfs::create_directories(keys / "dir.dpapi");
  // A folder with an entry's file name exists but cannot be read as a file, so the answer must be
  // an error and not "no entry".
  EXPECT_TRUE(alice.get("dir").error().is_io());
}

TEST_F(ProtectedFileKeyStoreTest, AFailedWriteKeepsTheOldEntry) {
  const auto keys = root_ / "keys";
  auto store = store_for("alice", keys);
  ASSERT_TRUE(store.put("tls-key", as_bytes("old")));
  // A folder where the temporary file must go makes the write fail.
  stdfs::create_directories(keys / "tls-key.dpapi.tmp" / "blocker");
  auto put = store.put("tls-key", as_bytes("new"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().is_io());
  // The entry's own file is replaced only by the last step of a write, so the old bytes are still
  // there.
  EXPECT_EQ(as_chars(**store.get("tls-key")), "old");
}

}  // namespace
}  // namespace velkrin::keystore
