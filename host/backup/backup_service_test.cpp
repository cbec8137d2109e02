#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>
#include <thread>

#include "companion/backup/manifest.h"
#include "companion/testing/temp_dir.h"
#include "core/encoding/encoding.h"
#include "core/log/log.h"
#include "core/families/backup_file_id.h"
#include "host/backup/backup_placement.h"
#include "host/backup/backup_service.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/small_disk.h"

namespace velkrin::host::backup {
namespace {

namespace fam = velkrin::families;
using companion::testing::read_text;
using companion::testing::TempDir;
using companion::testing::write_text;

// 2024-05-17 13:45:01 UTC and 2024-03-01 00:30:00 UTC in ms.
constexpr std::int64_t kMay17 = 1715953501000;
constexpr std::int64_t kMar1 = 1709253000000;

TEST(BackupPlacementNames, DatesFoldersAndNames) {
  using L = companion::BackupLayout;
  using N = companion::BackupNaming;
  struct Case {
    std::int64_t created_ms;
    std::optional<std::int32_t> tz_min;
    L layout;
    N naming;
    std::string name, kind, folder, file;
  };
  const Case cases[] = {
      {kMar1, -60, L::year_month, N::original, "IMG_1.HEIC", "photo", "2024/02", "IMG_1.HEIC"},
      {kMar1, std::nullopt, L::year_date, N::original, "a.jpg", "photo", "2024/2024-03-01", "a.jpg"},
      {kMay17, 120, L::year_month, N::date, "IMG_1.HEIC", "photo", "2024/05", "2024-05-17 154501.HEIC"},
      {kMay17, 120, L::year_date, N::date, "IMG_1.HEIC", "edited", "2024/2024-05-17", "2024-05-17 154501 edited.HEIC"},
      {kMay17, std::nullopt, L::year_month, N::date, "clip.mov", "edited_video", "2024/05",
       "2024-05-17 134501 edited.mov"},
      {kMay17, 0, L::year_month, N::date, "noext", "edited", "2024/05", "2024-05-17 134501 edited"},
      {-1, std::nullopt, L::year_date, N::date, "x.jpg", "photo", "1969/1969-12-31", "1969-12-31 235959.jpg"},
      {-1000, std::nullopt, L::year_month, N::date, "x.jpg", "photo", "1969/12", "1969-12-31 235959.jpg"},
      {-1001, std::nullopt, L::year_month, N::date, "x.jpg", "photo", "1969/12", "1969-12-31 235958.jpg"},
      {kMay17, 0, L::year_month, N::original, "a:b?.jpg", "photo", "2024/05", "a_b_.jpg"},
      // Year 1 and the day before it.
      {-62135596800000, std::nullopt, L::year_date, N::date, "y.png", "photo", "0001/0001-01-01",
       "0001-01-01 000000.png"},
      {-62135596800001, std::nullopt, L::year_month, N::date, "y.png", "photo", "0000/12", "0000-12-31 235959.png"},
  };
  for (const auto& c : cases) {
    const auto at = local_stamp(c.created_ms, c.tz_min);
    EXPECT_EQ(backup_subfolder(at, c.layout), c.folder) << c.created_ms;
    EXPECT_EQ(backup_file_name(at, c.naming, c.name, c.kind), c.file) << c.created_ms;
  }
}

TEST(BackupPlacementNames, ExtremeTimesGiveADateWithoutOverflow) {
  // The far ends of the 64-bit range, with the largest offsets: a date far
  // outside four-digit years, computed without wrapping (UBSan watches).
  const auto high = local_stamp(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int32_t>::max());
  EXPECT_GT(high.year, 292000000);
  EXPECT_EQ(year_text(high.year), std::to_string(high.year));
  const auto low = local_stamp(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int32_t>::min());
  EXPECT_LT(low.year, -292000000);
  EXPECT_EQ(year_text(low.year), std::to_string(low.year));
  for (const auto& at : {high, low}) {
    EXPECT_TRUE(at.month >= 1 && at.month <= 12 && at.day >= 1 && at.day <= 31 && at.hour < 24 && at.minute < 60 &&
                at.second < 60);
  }
  EXPECT_EQ(year_text(-1), "-0001");
  EXPECT_EQ(year_text(33), "0033");
}

// A phone driving the service directly: replies decoded as the phone reads them.
struct Phone {
  std::string device_id = "DEVICEAAAAAAAAAAAAAAAAAAAA";
  std::string phone_id = "phone-1";
  std::string name = "Anna's iPhone";
  std::vector<fam::BackupMsg> replies;
  ReplySender sender() {
    return [this](const wire::Frame& f) -> std::expected<void, wire::ProtocolError> {
      auto d = fam::decode_backup_msg(f, false);
      EXPECT_TRUE(d.is_message());
      if (d.is_message()) replies.push_back(std::move(d).message());
      return {};
    };
  }
  template <typename T>
  T last() {
    EXPECT_FALSE(replies.empty());
    auto* r = std::get_if<T>(&replies.back());
    EXPECT_NE(r, nullptr);
    return r ? *r : T{};
  }
};

fam::HaveItem item(std::uint8_t seed, std::string name, std::uint64_t size = 3, std::int64_t created = kMay17) {
  fam::HaveItem it;
  it.fp.fill(seed);
  it.file_id = fam::backup_file_id(it.fp, seed % 2);
  it.name = std::move(name);
  it.size = size;
  it.kind = fam::BackupItemKind::Photo;
  it.created_ms = created;
  return it;
}

struct Fixture {
  TempDir dir;
  companion::BackupSettings settings;
  std::optional<std::uint64_t> free;  // nullopt: unknown
  std::vector<HostEvent> events;
  std::shared_ptr<BackupService> service;
  std::uint64_t now = 1700000000000;
  std::filesystem::path pictures = dir.path() / "Pictures";
  Fixture() {
    settings.folder = platform::path_utf8(dir.path() / "Backups");
    BackupEnv env;
    env.settings = [this] { return settings; };
    env.pictures = [this] { return pictures; };
    env.events = std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) { events.push_back(e); });
    env.free_space = [this](const std::filesystem::path&) { return free; };
    env.now_ms = [this] { return now; };
    service = BackupService::without_worker(std::move(env));
  }
  std::filesystem::path inbox_file(const std::string& name, std::string_view content = "abc") {
    auto p = dir.path() / "inbox" / name;
    write_text(p, content);
    return p;
  }
  fam::BackupStartReply start(Phone& phone, std::uint64_t run_id) {
    service->handle(phone.device_id, phone.sender(), fam::BackupStart{run_id, phone.phone_id, phone.name, 0, 0, std::nullopt});
    return phone.last<fam::BackupStartReply>();
  }
  fam::BackupNeed batch(Phone& phone, std::uint64_t run_id, std::vector<fam::HaveItem> items, std::uint32_t n = 1) {
    service->handle(phone.device_id, phone.sender(), fam::BackupBatch{run_id, n, std::move(items)});
    return phone.last<fam::BackupNeed>();
  }
  std::optional<HostEvent> deliver(Phone& phone, const fam::HaveItem& it, std::string_view content = "abc") {
    return service->place(phone.device_id, inbox_file(it.name + ".part-in", content), it.file_id);
  }
};

TEST(BackupRun, MarkerFollowsEveryTwentiethPlacementAndASecondRunAsksOnlyForWhatIsMissing) {
  Fixture fx;
  Phone phone;
  auto started = fx.start(phone, 7);
  ASSERT_TRUE(started.ok);
  const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  EXPECT_EQ(started.folder, platform::path_utf8(folder));
  EXPECT_FALSE(std::filesystem::exists(folder / ".velkrin-write-test"));
  std::vector<fam::HaveItem> items;
  for (int i = 0; i < 25; ++i) items.push_back(item(static_cast<std::uint8_t>(i + 1), "IMG_" + std::to_string(i) + ".jpg"));
  auto need = fx.batch(phone, 7, items);
  ASSERT_EQ(need.need.size(), 25u);
  const auto marker = folder / ".velkrin-backup.json";
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(fx.deliver(phone, items[i]));
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));
  EXPECT_FALSE(std::filesystem::exists(marker)) << "written before the 20th placement";
  ASSERT_TRUE(fx.deliver(phone, items[19]));
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));
  auto saved = companion::manifest_from_json(read_text(marker));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), 20u);
  EXPECT_EQ(saved->phone_id, phone.device_id) << "the paired device's id, not the phone's own";
  for (int i = 20; i < 25; ++i) ASSERT_TRUE(fx.deliver(phone, items[i]));
  fx.service->handle(phone.device_id, phone.sender(), fam::BackupDone{7, 0, 2, true, std::nullopt, std::nullopt, std::nullopt});
  auto done = phone.last<fam::BackupDone>();
  EXPECT_EQ(done.sent, 25u);
  EXPECT_EQ(done.failed, 2u);
  EXPECT_EQ(done.items, 25u);
  EXPECT_EQ(done.bytes, 75u);
  EXPECT_EQ(done.last_ms, fx.now);

  // Next run: one file deleted from the folder, two new items.
  std::filesystem::remove(folder / "2024" / "05" / "IMG_3.jpg");
  auto again = fx.start(phone, 8);
  EXPECT_EQ(again.items, 25u);
  EXPECT_EQ(again.last_ms, fx.now);
  items.push_back(item(100, "new.jpg"));
  items.push_back(item(101, "new2.jpg"));
  need = fx.batch(phone, 8, items);
  EXPECT_EQ(need.need, (std::vector<std::uint64_t>{3, 25, 26}));
  EXPECT_EQ(need.have, 24u);
  // Asked for once per run, even when listed again.
  need = fx.batch(phone, 8, items, 2);
  EXPECT_TRUE(need.need.empty());
  // A batch for another run.
  need = fx.batch(phone, 9, items, 3);
  EXPECT_EQ(need.reason, "no_run");
  EXPECT_TRUE(need.need.empty());
  EXPECT_EQ(need.have, 0u);
}

// A phone named with a typographic apostrophe, backing up into a folder
// whose name is not ASCII either: every name is the UTF-8 text it was given,
// and a second run finds what the first one placed.
TEST(BackupRun, NamesOutsideAsciiKeepTheirTextAndAreFoundAgain) {
  Fixture fx;
  const std::string base = "Sicherung \u2013 Fotos \u00e9t\u00e9";
  const std::string name = "Anna\u2019s iPhone";
  const std::string photo = "Caf\u00e9 \u201824\u2019.jpg";
  fx.settings.folder = platform::path_utf8(fx.dir.path() / platform::path_from_utf8(base));
  Phone phone;
  phone.name = name;
  const auto folder = fx.dir.path() / platform::path_from_utf8(base) / platform::path_from_utf8(name);
  auto started = fx.start(phone, 1);
  ASSERT_TRUE(started.ok) << started.reason.value_or("");
  EXPECT_EQ(started.folder, platform::path_utf8(folder));
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(fx.dir.path() / platform::path_from_utf8(base))) {
    made.push_back(platform::path_utf8(e.path().filename()));
  }
  EXPECT_EQ(made, std::vector<std::string>{name});

  const auto it = item(5, photo);
  ASSERT_EQ(fx.batch(phone, 1, {it}).need.size(), 1u);
  const auto placed = fx.deliver(phone, it);
  ASSERT_TRUE(placed);
  const auto* item_event = std::get_if<events::BackupItem>(&*placed);
  ASSERT_NE(item_event, nullptr);
  const auto target = folder / "2024" / "05" / platform::path_from_utf8(photo);
  EXPECT_EQ(platform::path_utf8(item_event->path), platform::path_utf8(target));
  EXPECT_EQ(read_text(target), "abc");
  fx.service->handle(phone.device_id, phone.sender(), fam::BackupDone{1, 0, 0, true, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));
  auto saved = companion::manifest_from_json(read_text(folder / ".velkrin-backup.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->phone_name, name);
  ASSERT_EQ(saved->items.size(), 1u);
  EXPECT_EQ(saved->items.begin()->second.path, "2024/05/" + photo);

  // The next run has the photo: it is not asked for again.
  ASSERT_TRUE(fx.start(phone, 2).ok);
  const auto need = fx.batch(phone, 2, {it});
  EXPECT_TRUE(need.need.empty());
  EXPECT_EQ(need.have, 1u);
}

// With no Pictures folder known the default root is relative: the run's
// folder is still a full path, in the working folder, not wherever a later
// step resolves it.
TEST(BackupRun, AnEmptyPicturesFolderStillGivesAFullPath) {
  Fixture fx;
  fx.settings.folder.reset();
  fx.pictures.clear();
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directories(fx.dir.path() / "work");
  std::filesystem::current_path(fx.dir.path() / "work");
  Phone phone;
  auto started = fx.start(phone, 1);
  const auto base = backup_folder_path(fx.settings, fx.pictures);
  std::filesystem::current_path(before);
  ASSERT_TRUE(started.ok);
  ASSERT_TRUE(started.folder);
  const auto folder = platform::path_from_utf8(*started.folder);
  EXPECT_TRUE(folder.is_absolute()) << *started.folder;
  EXPECT_TRUE(std::filesystem::is_directory(fx.dir.path() / "work" / "iPhone Backup" / "Anna's iPhone"));
  EXPECT_TRUE(base.is_absolute()) << platform::path_utf8(base);
  EXPECT_EQ(base, folder.parent_path());
}

// A transfer that fails gives the item back: the run's next batch asks for
// it again and its room is free again; the event carries the reason given.
TEST(BackupRun, AFailedTransferIsAskedForAgainWithItsRoomBack) {
  constexpr std::uint64_t MiB = 1048576;
  Fixture fx;
  fx.free = 1024 * MiB;
  Phone phone;
  ASSERT_TRUE(fx.start(phone, 1).ok);
  const auto it = item(9, "big.mov", 400 * MiB);
  ASSERT_EQ(fx.batch(phone, 1, {it}).need.size(), 1u);
  ASSERT_EQ(fx.service->run_of(phone.device_id)->free, 624 * MiB);
  const auto failed = fx.service->transfer_failed(phone.device_id, it.file_id, "hash_mismatch");
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<events::BackupFailed>(*failed).error, "hash_mismatch");
  EXPECT_TRUE(fx.service->run_of(phone.device_id)->pending.empty());
  EXPECT_EQ(fx.service->run_of(phone.device_id)->free, 1024 * MiB);
  // A second failure report of the same file gives back nothing more.
  ASSERT_TRUE(fx.service->transfer_failed(phone.device_id, it.file_id, "hash_mismatch"));
  EXPECT_EQ(fx.service->run_of(phone.device_id)->free, 1024 * MiB);
  EXPECT_EQ(fx.batch(phone, 1, {it}, 2).need, (std::vector<std::uint64_t>{0}));
  // Asked for again, it still arrives in its place.
  ASSERT_TRUE(fx.deliver(phone, it));
  EXPECT_EQ(fx.service->run_of(phone.device_id)->manifest.items.size(), 1u);
  // Another phone's failure report is not this run's.
  Phone other;
  other.device_id = "DEVICEBBBBBBBBBBBBBBBBBBBB";
  EXPECT_FALSE(fx.service->transfer_failed(other.device_id, item(10, "x.jpg").file_id, "hash_mismatch"));
}

// The worker may be the last owner of the service (a reply or an event that
// holds it lets go there): the service ends on the worker, and the worker
// must touch nothing of it afterwards (ASan reports a use after free).
TEST(BackupWorker, TheServiceMayEndOnItsOwnWorker) {
  std::promise<void> ended;
  struct Ends {
    std::promise<void>* p;
    ~Ends() { p->set_value(); }
  };
  auto ends = std::make_shared<Ends>(&ended);
  BackupEnv env;
  env.settings = [ends] {
    companion::BackupSettings off;
    off.enabled = false;
    return off;
  };
  auto service = BackupService::start(std::move(env));
  ends.reset();
  std::promise<void> dropped;
  auto let_go = dropped.get_future().share();
  auto keep = service;
  ASSERT_TRUE(service->post(
      "DEVICEAAAAAAAAAAAAAAAAAAAA", 1,
      [keep, let_go](const wire::Frame&) -> std::expected<void, wire::ProtocolError> {
        let_go.wait();  // the test has let go: this job holds the last owner
        return {};
      },
      fam::BackupStart{1, "phone-1", "Anna", 0, 0, std::nullopt}));
  keep.reset();
  service.reset();
  dropped.set_value();
  ended.get_future().wait();
}

TEST(BackupRun, AFailedMarkerWriteIsTriedAgainAtTheNextPlacement) {
  Fixture fx;
  Phone phone;
  ASSERT_TRUE(fx.start(phone, 1).ok);
  const auto marker = fx.dir.path() / "Backups" / "Anna's iPhone" / ".velkrin-backup.json";
  // A folder in the marker's place makes every write of it fail.
  std::filesystem::create_directories(marker);
  std::vector<fam::HaveItem> items;
  for (int i = 0; i < 21; ++i) items.push_back(item(static_cast<std::uint8_t>(i + 1), "P" + std::to_string(i) + ".jpg"));
  ASSERT_EQ(fx.batch(phone, 1, items).need.size(), 21u);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fx.deliver(phone, items[i]));
  // The write and the flush's second try of it both fail.
  EXPECT_FALSE(fx.service->flush_markers(std::chrono::seconds(30)));
  EXPECT_TRUE(std::filesystem::is_directory(marker));
  std::filesystem::remove(marker);
  ASSERT_TRUE(fx.deliver(phone, items[20]));
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));
  auto saved = companion::manifest_from_json(read_text(marker));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), 21u);
  EXPECT_EQ(fx.service->run_of(phone.device_id)->unsaved, 0u);
}

TEST(BackupRun, BadItemsAreSkippedAndOnlyTheAskingPhoneFillsAPlace) {
  Fixture fx;
  Phone phone, other;
  other.device_id = "DEVICEBBBBBBBBBBBBBBBBBBBBB";
  other.phone_id = "phone-2";
  other.name = "Other";
  ASSERT_TRUE(fx.start(phone, 1).ok);
  ASSERT_TRUE(fx.start(other, 1).ok);
  auto wrong_id = item(5, "a.jpg");
  wrong_id.file_id[0] ^= 1;
  auto slash = item(6, "x/b.jpg");
  auto dots = item(7, "..");
  auto fine = item(8, "c.jpg");
  auto variant0 = item(10, "d.jpg");  // variant 0 (even seed)
  auto need = fx.batch(phone, 1, {wrong_id, slash, dots, fine, variant0});
  EXPECT_EQ(need.need, (std::vector<std::uint64_t>{3, 4}));
  // The other phone sends a file under the id this phone's run asked for:
  // not placed, and the place stays open for the right phone.
  EXPECT_FALSE(fx.service->place(other.device_id, fx.inbox_file("c.jpg"), fine.file_id));
  EXPECT_TRUE(fx.service->expects(phone.device_id, fine.file_id));
  EXPECT_FALSE(fx.service->expects(other.device_id, fine.file_id));
  auto placed = fx.deliver(phone, fine);
  ASSERT_TRUE(placed);
  ASSERT_TRUE(std::holds_alternative<events::BackupItem>(*placed));
  EXPECT_EQ(std::get<events::BackupItem>(*placed).path,
            fx.dir.path() / "Backups" / "Anna's iPhone" / "2024" / "05" / "c.jpg");
}

TEST(BackupRun, DateNamesTakeTheNextFreeNumberAndTimesComeFromTheItem) {
  Fixture fx;
  fx.settings.naming = companion::BackupNaming::date;
  Phone phone;
  ASSERT_TRUE(fx.start(phone, 1).ok);
  // 2024-05-01 12:30:45 UTC
  constexpr std::int64_t t = 1714566645000;
  auto a = item(1, "IMG_0001.HEIC", 3, t), b = item(3, "IMG_0002.HEIC", 3, t), c = item(5, "IMG_0003.HEIC", 3, t);
  for (auto* it : {&a, &b, &c}) it->kind = fam::BackupItemKind::Edited;
  b.modified_ms = 1600000000123;
  const auto dir = fx.dir.path() / "Backups" / "Anna's iPhone" / "2024" / "05";
  // A file the user put there is never replaced.
  write_text(dir / "2024-05-01 123045 edited (1).HEIC", "mine");
  ASSERT_EQ(fx.batch(phone, 1, {a, b, c}).need.size(), 3u);
  ASSERT_TRUE(fx.deliver(phone, a, "one"));
  ASSERT_TRUE(fx.deliver(phone, b, "two"));
  ASSERT_TRUE(fx.deliver(phone, c, "three"));
  auto mtime_ns = [](const std::filesystem::path& p) {
    auto info = platform::real_file_system().info(p, platform::Links::no_follow);
    return info ? info->mtime_ns : -1;
  };
  EXPECT_EQ(mtime_ns(dir / "2024-05-01 123045 edited (2).HEIC"), 1600000000123000000);
  EXPECT_EQ(mtime_ns(dir / "2024-05-01 123045 edited.HEIC"), t * 1000000);
  EXPECT_EQ(read_text(dir / "2024-05-01 123045 edited.HEIC"), "one");
  EXPECT_EQ(read_text(dir / "2024-05-01 123045 edited (1).HEIC"), "mine");
  EXPECT_EQ(read_text(dir / "2024-05-01 123045 edited (2).HEIC"), "two");
  EXPECT_EQ(read_text(dir / "2024-05-01 123045 edited (3).HEIC"), "three");
  const auto run = fx.service->run_of(phone.device_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->manifest.items.at(encoding::hex_encode(b.fp)).path,
            "2024/05/2024-05-01 123045 edited (2).HEIC");
}

TEST(BackupRun, SpaceIsCheckedAtStartAndAccountedPerItem) {
  constexpr std::uint64_t MiB = 1048576;
  Fixture fx;
  Phone phone;
  fx.free = 500 * MiB;
  auto refused = fx.start(phone, 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.reason, "no_space");
  EXPECT_TRUE(refused.folder);
  ASSERT_FALSE(fx.events.empty());
  EXPECT_EQ(std::get<events::BackupRefused>(fx.events.back()).reason, "no_space");
  fx.free = 1024 * MiB;
  ASSERT_TRUE(fx.start(phone, 2).ok);
  auto need = fx.batch(phone, 2, {item(1, "a.mov", 400 * MiB), item(3, "b.mov", 400 * MiB)});
  EXPECT_EQ(need.need, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(need.reason, "no_space");
  // Unknown free space: nothing is refused for space.
  fx.free.reset();
  ASSERT_TRUE(fx.start(phone, 3).ok);
  need = fx.batch(phone, 3, {item(1, "a.mov", 400 * MiB), item(3, "b.mov", 1ull << 62)});
  EXPECT_EQ(need.need.size(), 2u);
  EXPECT_FALSE(need.reason);
  fx.settings.enabled = false;
  auto off = fx.start(phone, 4);
  EXPECT_EQ(off.reason, "off");
  EXPECT_FALSE(off.folder);
}

TEST(BackupRun, BrokenMarkersAreKeptAsideUnderFreshNames) {
  Fixture fx;
  Phone phone;
  const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  write_text(folder / ".velkrin-backup.json.bad", "older");
  write_text(folder / ".velkrin-backup.json", "{not json");
  const auto logs = fx.dir.path() / "logs";
  auto guard = log::init(logs, log::Level::info);
  ASSERT_TRUE(guard);
  auto started = fx.start(phone, 1);
  *guard = log::LogGuard{};
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.items, 0u);
  EXPECT_EQ(read_text(folder / ".velkrin-backup.json.bad"), "older");
  EXPECT_EQ(read_text(folder / ".velkrin-backup.json.bad.1"), "{not json");
  // Said in the log: the folder's history is rebuilt.
  const auto logged = read_text(logs / log::daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(logged.find("WARN velkrin: backup marker damaged"), std::string::npos) << logged;
}

// After its marker is damaged, a folder's history is rebuilt from its files:
// a photo the phone sends again is found where it was placed (under a
// " (n)" name too) and not stored a second time; only a file of the same
// name, size and time counts, and each file stands for one photo.
TEST(BackupRun, ADamagedMarkersHistoryIsRebuiltFromTheFolder) {
  Fixture fx;
  Phone phone;
  const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  const auto month = folder / "2024" / "05";
  constexpr std::int64_t kMinute = 60000;
  const auto a = item(1, "IMG_0001.JPG");
  const auto clash = item(2, "IMG_0001.JPG", 3, kMay17 + kMinute);  // another photo of that name
  const auto b = item(3, "IMG_0002.JPG");
  const auto named = item(4, "Scan (2).png");  // the phone's own name has a number
  const auto gone = item(5, "IMG_0003.JPG");   // its file is deleted later
  const std::vector<fam::HaveItem> first_run = {a, clash, b, named, gone};

  ASSERT_TRUE(fx.start(phone, 1).ok);
  ASSERT_EQ(fx.batch(phone, 1, first_run).need.size(), first_run.size());
  for (const auto& it : first_run) ASSERT_TRUE(fx.deliver(phone, it));
  fx.service->handle(phone.device_id, phone.sender(), fam::BackupDone{1, 0, 0, true, std::nullopt, std::nullopt, std::nullopt});
  fx.service->session_ended(phone.device_id);
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));
  ASSERT_TRUE(std::filesystem::exists(month / "IMG_0001 (1).JPG"));
  std::filesystem::remove(month / "IMG_0003.JPG");
  write_text(folder / ".velkrin-backup.json", "{\"version\": 1, \"items\": {");

  auto started = fx.start(phone, 2);
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.items, 0u);
  const std::vector<fam::HaveItem> second_run = {
      a,
      clash,
      b,
      named,
      gone,
      item(6, "IMG_0001.JPG", 3, kMay17 + 2 * kMinute),  // same name and size, another time
      item(7, "IMG_0002.JPG", 4),                          // same name and time, another size
      item(9, "IMG_0002.JPG"),  // the same as b in all but its id: b's file is taken
  };
  auto need = fx.batch(phone, 2, second_run);
  EXPECT_EQ(need.need, (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(need.have, 4u);
  ASSERT_TRUE(fx.deliver(phone, second_run[5]));
  fx.service->handle(phone.device_id, phone.sender(), fam::BackupDone{2, 0, 0, true, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(fx.service->flush_markers(std::chrono::seconds(30)));

  // Nothing found again was stored again.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(month)) files.insert(platform::path_utf8(e.path().filename()));
  EXPECT_EQ(files, (std::set<std::string>{"IMG_0001.JPG", "IMG_0001 (1).JPG", "IMG_0001 (2).JPG", "IMG_0002.JPG",
                                          "Scan (2).png"}));
  // The new marker holds what was found, under the phone's ids.
  auto saved = companion::manifest_from_json(read_text(folder / ".velkrin-backup.json"));
  ASSERT_TRUE(saved);
  auto path_of = [&](const fam::HaveItem& it) {
    auto e = saved->items.find(encoding::hex_encode(it.fp));
    return e == saved->items.end() ? std::string("(none)") : e->second.path;
  };
  EXPECT_EQ(path_of(a), "2024/05/IMG_0001.JPG");
  EXPECT_EQ(path_of(clash), "2024/05/IMG_0001 (1).JPG");
  EXPECT_EQ(path_of(b), "2024/05/IMG_0002.JPG");
  EXPECT_EQ(path_of(named), "2024/05/Scan (2).png");
  EXPECT_EQ(path_of(second_run[5]), "2024/05/IMG_0001 (2).JPG");
  EXPECT_EQ(saved->items.size(), 5u);
}

TEST(BackupRun, APhoneOfTheSameNameGetsItsOwnFolder) {
  Fixture fx;
  Phone first, second;
  second.device_id = "DEVICECCCCCCCCCCCCCCCCCCCCC";
  second.phone_id = "phone-other";
  auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  // The first phone's marker is on disk from an earlier run.
  auto m = companion::new_manifest(first.device_id, first.name);
  ASSERT_TRUE(companion::save_manifest(m, folder));
  auto started = fx.start(second, 1);
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.folder, platform::path_utf8(fx.dir.path() / "Backups" / "Anna's iPhone (2)"));
  // And while the first has an open run whose marker is not written yet.
  Phone third;
  third.device_id = "DEVICEDDDDDDDDDDDDDDDDDDDDD";
  third.phone_id = "phone-3";
  third.name = "Twin";
  Phone fourth = third;
  fourth.device_id = "DEVICEEEEEEEEEEEEEEEEEEEEEE";
  fourth.phone_id = "phone-4";
  ASSERT_EQ(fx.start(third, 1).folder, platform::path_utf8(fx.dir.path() / "Backups" / "Twin"));
  ASSERT_EQ(fx.start(fourth, 1).folder, platform::path_utf8(fx.dir.path() / "Backups" / "Twin (2)"));
  // The first phone itself keeps its folder.
  EXPECT_EQ(fx.start(first, 2).folder, platform::path_utf8(folder));
}

// Another paired phone that gives the first phone's own id and name gets a
// folder of its own and learns nothing of the first phone's backup.
TEST(BackupRun, APhoneGivingAnothersIdAndNameGetsNothingOfItsBackup) {
  Fixture fx;
  Phone first;
  const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  ASSERT_TRUE(fx.start(first, 1).ok);
  const auto photo = item(1, "IMG_0001.JPG");
  ASSERT_EQ(fx.batch(first, 1, {photo}).need, (std::vector<std::uint64_t>{0}));
  ASSERT_TRUE(fx.deliver(first, photo));
  fx.service->session_ended(first.device_id);
  ASSERT_TRUE(std::filesystem::exists(folder / ".velkrin-backup.json"));

  Phone impostor = first;
  impostor.device_id = "DEVICEZZZZZZZZZZZZZZZZZZZZZ";
  const auto started = fx.start(impostor, 2);
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.folder, platform::path_utf8(fx.dir.path() / "Backups" / "Anna's iPhone (2)"));
  EXPECT_EQ(started.items, 0u);
  EXPECT_EQ(started.bytes, 0u);
  EXPECT_FALSE(started.last_ms);
  // Asked for the photo the first phone has: it cannot learn what is there.
  EXPECT_EQ(fx.batch(impostor, 2, {photo}).need, (std::vector<std::uint64_t>{0}));
  fx.service->session_ended(impostor.device_id);
  // The first phone keeps its folder and its history.
  const auto again = fx.start(first, 3);
  EXPECT_EQ(again.folder, platform::path_utf8(folder));
  EXPECT_EQ(again.items, 1u);
  EXPECT_EQ(fx.batch(first, 3, {photo}).need, std::vector<std::uint64_t>{});
}

TEST(BackupRun, SessionEndWritesTheMarkerAndForgetsTheFilesAskedFor) {
  Fixture fx;
  Phone phone;
  ASSERT_TRUE(fx.start(phone, 1).ok);
  auto a = item(1, "a.jpg"), b = item(3, "b.jpg");
  ASSERT_EQ(fx.batch(phone, 1, {a, b}).need.size(), 2u);
  ASSERT_TRUE(fx.deliver(phone, a));
  fx.service->session_ended(phone.device_id);
  const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
  auto saved = companion::manifest_from_json(read_text(folder / ".velkrin-backup.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), 1u);
  EXPECT_FALSE(fx.service->expects(phone.device_id, b.file_id));
  EXPECT_FALSE(fx.service->run_of(phone.device_id));
}

// A run still open when the service ends (the program quits before the
// session's end reaches the service): its marker holds every placed file, or
// the next run would ask for them again and place copies.
TEST(BackupRun, TheServicesEndWritesTheMarkersOfOpenRuns) {
  const struct {
    const char* what;
    bool end_runs_first;
  } cases[] = {{"the service dropped", false}, {"the runs ended, then the service dropped", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    Phone phone;
    ASSERT_TRUE(fx.start(phone, 1).ok);
    std::vector<fam::HaveItem> items;
    for (std::uint8_t i = 1; i <= 5; ++i) items.push_back(item(i, "IMG_" + std::to_string(i) + ".jpg"));
    ASSERT_EQ(fx.batch(phone, 1, items).need.size(), 5u);
    for (const auto& it : items) ASSERT_TRUE(fx.deliver(phone, it));
    if (c.end_runs_first) {
      fx.service->end_runs();
      EXPECT_FALSE(fx.service->run_of(phone.device_id));
      EXPECT_FALSE(fx.service->expects(phone.device_id, items[0].file_id));
    }
    fx.service.reset();
    const auto folder = fx.dir.path() / "Backups" / "Anna's iPhone";
    auto saved = companion::manifest_from_json(read_text(folder / ".velkrin-backup.json"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->items.size(), 5u);
  }
}

// Every name a phone gives opens a folder of its own: the writer of a
// folder's marker goes once the folder's run has ended, so many names leave
// no threads behind.
TEST(BackupRun, EndedRunsLeaveNoMarkerWritersBehind) {
  Fixture fx;
  Phone phone;
  auto a = item(1, "a.jpg");
  // The first run makes what any run needs once.
  ASSERT_TRUE(fx.start(phone, 1).ok);
  fx.service->session_ended(phone.device_id);
  const std::size_t before = platform::current_thread_count();
  ASSERT_NE(before, 0u);
  for (std::uint64_t run = 2; run < 42; ++run) {
    phone.name = "Phone " + std::to_string(run);
    ASSERT_TRUE(fx.start(phone, run).ok);
    ASSERT_EQ(fx.batch(phone, run, {a}).need.size(), 1u);
    ASSERT_TRUE(fx.deliver(phone, a));
    fx.service->session_ended(phone.device_id);
  }
  // A joined thread can stay in the system's count a moment after the join.
  for (int i = 0; i < 500 && platform::current_thread_count() > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(platform::current_thread_count(), before);
  // Each of those runs' markers was written.
  auto saved = companion::manifest_from_json(read_text(fx.dir.path() / "Backups" / "Phone 41" / ".velkrin-backup.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), 1u);
}

// The phone connected again and started its next run before the end of its
// old session was noticed: that end leaves the new run and its files alone.
TEST(BackupRun, TheLateEndOfAnOlderSessionKeepsTheNewerSessionsRun) {
  Fixture fx;
  Phone phone;
  fx.service->handle(phone.device_id, phone.sender(),
                     fam::BackupStart{2, phone.phone_id, phone.name, 0, 0, std::nullopt},
                     /*session_rank=*/8);
  ASSERT_TRUE(phone.last<fam::BackupStartReply>().ok);
  auto a = item(1, "a.jpg");
  ASSERT_EQ(fx.batch(phone, 2, {a}).need.size(), 1u);
  fx.service->session_ended(phone.device_id, 7);
  EXPECT_TRUE(fx.service->run_of(phone.device_id));
  EXPECT_TRUE(fx.service->expects(phone.device_id, a.file_id));
  fx.service->session_ended(phone.device_id, 8);
  EXPECT_FALSE(fx.service->run_of(phone.device_id));
  EXPECT_FALSE(fx.service->expects(phone.device_id, a.file_id));
}

TEST(BackupStatus, RowsFromMarkersAndOpenRunsSortedByName) {
  Fixture fx;
  const auto base = fx.dir.path() / "Backups";
  auto zed = companion::new_manifest("z", "Zed");
  zed.items["aa"] = {"2024/05/a.jpg", 10, 0, "photo", 0};
  zed.last_ms = 5;
  ASSERT_TRUE(companion::save_manifest(zed, base / "Zed"));
  write_text(base / "Broken" / ".velkrin-backup.json", "nope");
  write_text(base / "loose.txt", "x");
  Phone phone;
  ASSERT_TRUE(fx.start(phone, 1).ok);
  auto a = item(1, "a.jpg");
  ASSERT_EQ(fx.batch(phone, 1, {a}).need.size(), 1u);
  ASSERT_TRUE(fx.deliver(phone, a));
  const auto rows = fx.service->phones(base);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].phone, "Anna's iPhone");
  EXPECT_TRUE(rows[0].running);
  EXPECT_EQ(rows[0].sent_this_run, 1u);
  EXPECT_EQ(rows[0].items, 1u);
  EXPECT_EQ(rows[1].phone, "Zed");
  EXPECT_FALSE(rows[1].running);
  EXPECT_EQ(rows[1].bytes, 10u);
  EXPECT_EQ(rows[1].last_ms, 5u);
  // A base folder not made yet lists only the open run.
  const auto only_run = fx.service->phones(base / "missing");
  ASSERT_EQ(only_run.size(), 1u);
  EXPECT_TRUE(only_run[0].running);
}

// The system's own free-space figure of a small volume (tmpfs in a private
// mount namespace): a Start on 500 MiB is refused, and on 1 GiB only the
// first of two 400 MiB items is asked for.
TEST(BackupSpace, RealVolumesRefuseRunsAndItemsBeyondTheirRoom) {
  constexpr std::uint64_t MiB = 1048576;
  TempDir dir;
  const auto mnt = dir.path() / "mnt";
  std::filesystem::create_directories(mnt);
  auto run_on = [&](std::uint64_t size) {
    return platform::testing::run_on_small_disk(mnt, size, [&]() -> std::vector<std::uint8_t> {
      BackupEnv env;
      env.settings = [&] {
        companion::BackupSettings s;
        s.folder = platform::path_utf8(mnt / "Backups");
        return s;
      };
      auto service = BackupService::without_worker(std::move(env));
      Phone phone;
      std::vector<std::uint8_t> out;
      service->handle(phone.device_id, phone.sender(), fam::BackupStart{1, phone.phone_id, phone.name, 0, 0, std::nullopt});
      const auto* start = std::get_if<fam::BackupStartReply>(&phone.replies.back());
      out.push_back(start && start->ok ? 1 : 0);
      out.push_back(start && start->reason == "no_space" ? 1 : 0);
      if (start && start->ok) {
        service->handle(phone.device_id, phone.sender(),
                        fam::BackupBatch{1, 1, {item(1, "a.mov", 400 * MiB), item(3, "b.mov", 400 * MiB)}});
        const auto* need = std::get_if<fam::BackupNeed>(&phone.replies.back());
        out.push_back(need && need->need == std::vector<std::uint64_t>{0} ? 1 : 0);
        out.push_back(need && need->reason == "no_space" ? 1 : 0);
      }
      return out;
    });
  };
  auto small = run_on(500 * MiB);
  if (!small && (small.error() == std::errc::not_supported || small.error() == std::errc::operation_not_permitted)) {
    GTEST_SKIP() << "no private mounts here";
  }
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, (std::vector<std::uint8_t>{0, 1}));
  auto large = run_on(1024 * MiB);
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(*large, (std::vector<std::uint8_t>{1, 0, 1, 1}));
}

}  // namespace
}  // namespace velkrin::host::backup
