/*
 * Saves and loads the replica through real files in a temporary folder and checks both the
 * returned state and what is left on disk. A test writes a store through a ReplicaFile, or puts
 * raw bytes in its place, and then loads it with the fixture's keys. Two outcomes are kept apart:
 * content that was read but cannot be used is moved aside during the load, while a file that could
 * not be read stays where it is and the load reports keep_existing. The caller has to hand that
 * flag to the next ReplicaFile, which then moves the old file aside before writing.
 */
#include "companion/sync/replica_store.h"

#include <gtest/gtest.h>

#include "companion/settings/damaged_settings.h"

#include <thread>

#include "companion/sync/notes.h"
#include "companion/sync/replica_json.h"
#include "companion/testing/temp_dir.h"
#include "core/fs/atomic_file.h"
#include "platform/testing/user_protect_probe.h"

namespace velkrin::companion::sync {
namespace {

namespace fs = std::filesystem;
using companion::testing::read_text;
using companion::testing::write_text;

class ReplicaStore : public ::testing::Test {
 protected:
  ReplicaStore() : seals_(user_store_seals(*platform::UserProtector::create(dir_ / "keys-me"))) {}

  fs::path replica_file() const { return replica_path(dir_.path()); }
  // The first name carries no number and the later ones do: aside(1) is "replica.unreadable",
  // aside(2) is "replica (2).unreadable".
  fs::path aside(int n = 1) const {
    return sync_folder(dir_.path()) / (n == 1 ? "replica.unreadable" : "replica (" + std::to_string(n) + ").unreadable");
  }

  Replica some_notes(std::string device = "pc") {
    Replica r;
    r.device = std::move(device);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this helper
    // returns a Replica.
    EXPECT_TRUE(new_note(r, "n1", "title", "body", "", 1000));
    return r;
  }

  LoadedSyncStore load(SyncStoreLoadOptions options = {}) {
    // Keeps the number of retries but sets every wait to zero, so the retry tests run the same
    // steps without sleeping.
    options.retry_delays.assign(options.retry_delays.size(), std::chrono::milliseconds(0));
    return load_sync_store(dir_.path(), seals_.unseal, options);
  }

  // Must stay declared before seals_: members are initialised in this order, and the constructor
  // builds the key folder's path from dir_.
  companion::testing::TempDir dir_;
  StoreSeals seals_;
};

TEST_F(ReplicaStore, SavesProtectedAndLoadsBack) {
  const Replica r = some_notes();
  ReplicaFile file(replica_file(), seals_.seal);
  ASSERT_TRUE(save_replica(file, r));
  const std::string bytes = read_text(replica_file());
  ASSERT_TRUE(bytes.starts_with("VKS1"));
  EXPECT_EQ(bytes.find("title"), std::string::npos);  // not readable in the file
  EXPECT_FALSE(fs::exists(fs::path(replica_file()).replace_extension("tmp")));

  const auto loaded = load();
  EXPECT_EQ(loaded.replica, r);
  EXPECT_FALSE(loaded.keep_existing);
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_EQ(loaded.settings, SyncSettings{});
}

TEST_F(ReplicaStore, APlainFileIsReadAndProtectedAtTheNextSave) {
  const Replica r = some_notes();
  // Bare JSON with no signature in front, which the loader has to accept as a store.
  write_text(replica_file(), replica_to_json(r));
  auto loaded = load();
  EXPECT_EQ(loaded.replica, r);
  ReplicaFile file(replica_file(), seals_.seal, loaded.keep_existing);
  ASSERT_TRUE(new_note(loaded.replica, "n2", "t", "b", "", 2000));
  ASSERT_TRUE(save_replica(file, loaded.replica));
  EXPECT_TRUE(read_text(replica_file()).starts_with("VKS1"));
  EXPECT_EQ(load().replica, loaded.replica);
}

TEST_F(ReplicaStore, AMissingFileGivesAFreshReplicaAndTouchesNothing) {
  const auto loaded = load();
  // The device of a fresh replica is 32 lower-case hexadecimal digits.
  EXPECT_EQ(loaded.replica.device.size(), 32u);
  EXPECT_EQ(loaded.replica.device.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(loaded.replica.clock, Clock{});
  EXPECT_TRUE(loaded.replica.streams.empty());
  EXPECT_FALSE(fs::exists(sync_folder(dir_.path())));
  // Nothing was written by the first load, so the second one makes up another device. The device
  // lasts only once the replica is saved.
  EXPECT_NE(load().replica.device, loaded.replica.device);
}

TEST_F(ReplicaStore, DamagedContentIsSetAsideWithoutReplacingEarlierCopies) {
  if (!platform::testing::key_folder_stands_for_a_user()) {
    GTEST_SKIP() << "one protection key per login here: a test cannot play a second user";
  }
  // Another user's protected file, then garbage, then an empty file.
  ReplicaFile other(replica_file(), user_store_seals(*platform::UserProtector::create(dir_ / "keys-other")).seal);
  // Sealed with keys from another folder: the file is well formed, but the fixture's unseal cannot
  // open it.
  ASSERT_TRUE(save_replica(other, some_notes("other")));
  const std::string first = read_text(replica_file());

  auto loaded = load();
  ASSERT_TRUE(loaded.set_aside);
  EXPECT_EQ(*loaded.set_aside, aside(1));
  EXPECT_FALSE(fs::exists(replica_file()));
  EXPECT_NE(loaded.replica.device, "other");
  EXPECT_TRUE(loaded.replica.streams.empty());

  // The first text is valid JSON of the wrong shape, the second has no content at all. Each load
  // must pick the next free name, (2) and then (3), as the checks below read them back.
  for (const std::string& content : {std::string(R"({"device":"d","streams":{"note":1.5}})"), std::string("")}) {
    write_text(replica_file(), content);
    loaded = load();
    ASSERT_TRUE(loaded.set_aside);
  }
  EXPECT_EQ(read_text(aside(1)), first);  // the first copy is still there
  EXPECT_EQ(read_text(aside(2)), R"({"device":"d","streams":{"note":1.5}})");
  EXPECT_EQ(read_text(aside(3)), "");

  // Short files and a signature without a way to open it are damaged too.
  write_text(replica_file(), "VKS");
  // Three bytes are too short to hold the four-byte signature. This file takes the fourth name.
  EXPECT_TRUE(load().set_aside);
  write_text(replica_file(), "VKS1whatever");
  // With no unseal function, a signed file cannot be opened whatever follows the signature. It
  // takes the fifth name, so aside(5) shows that both loads moved their file.
  EXPECT_TRUE(load_sync_store(dir_.path(), nullptr).set_aside);
  EXPECT_TRUE(fs::exists(aside(5)));
}

// Every note is gone from the page when the store is set aside: the window
// hears of it as of a damaged settings file.
TEST_F(ReplicaStore, ADamagedStoreIsToldToTheWindow) {
  write_text(replica_file(), "not a store");
  std::vector<companion::DamagedSettingsFile> heard;
  companion::on_damaged_settings([&](const companion::DamagedSettingsFile& d) { heard.push_back(d); });
  auto loaded = load();
  // The lambda holds heard by reference, so it is replaced before an ASSERT below can leave the
  // test and end heard's life.
  companion::on_damaged_settings({});
  ASSERT_TRUE(loaded.set_aside);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].file, replica_file());
  EXPECT_EQ(heard[0].aside, loaded.set_aside);
  const auto all = companion::damaged_settings_files();
  // Looks for the entry instead of comparing the whole list, so other entries in it do not matter.
  EXPECT_NE(std::find(all.begin(), all.end(), heard[0]), all.end());
}

// An I/O error says nothing about the content: the file must survive it.
TEST_F(ReplicaStore, ATransientReadErrorIsTriedAgain) {
  const Replica r = some_notes();
  ReplicaFile file(replica_file(), seals_.seal);
  ASSERT_TRUE(save_replica(file, r));
  int calls = 0;
  SyncStoreLoadOptions options;
  options.read = [&](const fs::path& p) -> std::expected<Bytes, std::error_code> {
    // Calls 1 and 2 fail and call 3 reads the real file, so the default options must allow at
    // least two retries.
    if (++calls < 3) return std::unexpected(std::make_error_code(std::errc::io_error));
    // Spelled out in full because fs alone means std::filesystem in this file.
    return velkrin::fs::read_file(p);
  };
  const auto loaded = load(options);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(loaded.replica, r);
  EXPECT_FALSE(loaded.keep_existing);
}

TEST_F(ReplicaStore, APersistentReadErrorKeepsTheFileUntilItIsSetAside) {
  const Replica r = some_notes();
  ReplicaFile first(replica_file(), seals_.seal);
  ASSERT_TRUE(save_replica(first, r));
  const std::string original = read_text(replica_file());
  SyncStoreLoadOptions options;
  options.read = [](const fs::path&) -> std::expected<Bytes, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::io_error));
  };
  auto loaded = load(options);
  EXPECT_TRUE(loaded.keep_existing);
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_EQ(read_text(replica_file()), original);  // nothing moved or removed
  // The replica handed back is empty although the old store is still on disk. Saving it without
  // keep_existing would put the empty replica in the old store's place.
  EXPECT_TRUE(loaded.replica.streams.empty());

  // The first save moves the old file aside instead of overwriting it.
  ReplicaFile file(replica_file(), seals_.seal, loaded.keep_existing);
  ASSERT_TRUE(new_note(loaded.replica, "new", "t", "b", "", 5));
  ASSERT_TRUE(save_replica(file, loaded.replica));
  // A successful save clears the flag, so the next save replaces the store this object wrote
  // itself instead of moving that aside too.
  EXPECT_FALSE(file.keeps_existing());
  EXPECT_EQ(read_text(aside(1)), original);
  EXPECT_EQ(load().replica, loaded.replica);
  ASSERT_TRUE(save_replica(file, loaded.replica));
  EXPECT_FALSE(fs::exists(aside(2)));  // only once
}

TEST_F(ReplicaStore, AnUnreadablePathThatCannotBeMovedIsNeverOverwritten) {
  // A folder where the file should be: reading fails with a real error.
  fs::create_directories(replica_file());
  write_text(replica_file() / "inside", "keep");
  auto loaded = load();
  EXPECT_TRUE(loaded.keep_existing);
  // Every set-aside name taken: the save refuses rather than lose the old store.
  write_text(aside(1), "a");
  // Together with aside(1) this takes 1000 names. The refusal below holds only while the search
  // for a free name stops there; trying number 1001 would let the save succeed.
  for (int n = 2; n <= 1000; ++n) write_text(aside(n), "a");
  ReplicaFile file(replica_file(), seals_.seal, loaded.keep_existing);
  EXPECT_FALSE(save_replica(file, loaded.replica));
  EXPECT_EQ(read_text(replica_file() / "inside"), "keep");
  fs::remove(aside(700));
  // The refused save left the flag set, so the same object can try again. With name 700 free, the
  // folder moves there with its content and the new store takes its place.
  ASSERT_TRUE(save_replica(file, loaded.replica));
  EXPECT_EQ(read_text(aside(700) / "inside"), "keep");
}

// The file is the signature and exactly what the seal made of the JSON
// text, plain or sealed; the seal here is one a test can predict.
TEST_F(ReplicaStore, TheFileHoldsTheSignatureAndTheSealedTextAndNothingElse) {
  const Replica r = some_notes();
  const std::string json = replica_to_json(r);
  // Without a seal function the file is the JSON text alone, with no signature.
  ReplicaFile plain(replica_file(), nullptr);
  ASSERT_TRUE(save_replica(plain, r));
  EXPECT_EQ(read_text(replica_file()), json);

  // Reversing the bytes makes the result easy to work out: a text of {"a":1} would be stored as
  // VKS1 followed by }1:"a"{.
  auto reversing = std::make_shared<const StoreSealFn>(
      [](ByteView b) -> std::expected<Bytes, std::string> { return Bytes(b.rbegin(), b.rend()); });
  ReplicaFile sealed(replica_file(), reversing);
  ASSERT_TRUE(save_replica(sealed, r));
  EXPECT_EQ(read_text(replica_file()), "VKS1" + std::string(json.rbegin(), json.rend()));
}

TEST_F(ReplicaStore, ASealFailureWritesNothing) {
  ReplicaFile good(replica_file(), nullptr);
  ASSERT_TRUE(save_replica(good, some_notes()));
  const std::string before = read_text(replica_file());
  auto failing = std::make_shared<const StoreSealFn>(
      [](ByteView) -> std::expected<Bytes, std::string> { return std::unexpected("CryptProtectData: denied"); });
  ReplicaFile bad(replica_file(), failing);
  // The device differs from the stored one, so even a complete overwrite would show in the byte
  // comparison below.
  const auto saved = save_replica(bad, some_notes("x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "CryptProtectData: denied");
  EXPECT_EQ(read_text(replica_file()), before);
}

TEST_F(ReplicaStore, StaleSnapshotsAndConcurrentSaves) {
  ReplicaFile file(replica_file(), seals_.seal);
  ASSERT_TRUE(save_replica(file, some_notes("newer"), 5));
  // The last argument orders the snapshots. Number 3 arrives after 5, so the call reports success
  // but leaves the newer file in place.
  ASSERT_TRUE(save_replica(file, some_notes("older"), 3));
  EXPECT_EQ(load().replica.device, "newer");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Twenty saves share one ReplicaFile and pass no snapshot number. Which one comes last is
      // open, so the test asks only for a file that loads whole and holds some thread's device;
      // "newer" does not begin with t.
      for (int k = 0; k < 5; ++k) EXPECT_TRUE(save_replica(file, some_notes("t" + std::to_string(t))));
    });
  }
  for (auto& t : threads) t.join();
  const auto loaded = load();
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_EQ(loaded.replica.device.front(), 't');
}

TEST_F(ReplicaStore, SettingsBesideTheReplica) {
  write_text(sync_folder(dir_.path()) / "settings.json", R"({"max_items":77,"record_pc_copies":true})");
  auto loaded = load();
  EXPECT_EQ(loaded.settings.max_items, 77u);
  EXPECT_TRUE(loaded.settings.record_pc_copies);
  // Not given in the file, so it keeps its default.
  EXPECT_EQ(loaded.settings.max_days, 30u);

  // A damaged file gives the defaults and is set aside for the user to see.
  write_text(sync_folder(dir_.path()) / "settings.json", "{broken");
  EXPECT_EQ(load().settings, SyncSettings{});
  EXPECT_FALSE(std::filesystem::exists(sync_folder(dir_.path()) / "settings.json"));
  // Here the suffix is added after the full name, unlike the replica, whose extension is replaced.
  EXPECT_EQ(read_text(sync_folder(dir_.path()) / "settings.json.bad"), "{broken");
}

}  // namespace
}  // namespace velkrin::companion::sync
