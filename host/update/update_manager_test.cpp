#include "host/update/update_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "core/testing/test_util.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

namespace fam = velkrin::families;
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1048576;
// The sessions' connection ranks.
constexpr std::uint64_t kSession = 11;
constexpr std::uint64_t kNewerSession = 12;
constexpr std::uint64_t kOtherSession = 13;

// An installer signed with the real minisign tool, and a phone that answers
// the manager's chunk requests from it on a thread of its own.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    VELKRIN_SKIP_WITHOUT_TOOL("minisign");
    ASSERT_TRUE(run("minisign -G -W -p " + p("key.pub") + " -s " + p("key.sec")));
    content_ = Bytes(3 * MiB + 5, 0);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    content_[0] = 'M';
    content_[1] = 'Z';
    ASSERT_TRUE(velkrin::fs::write_atomic(p("setup.exe"), content_));
    ASSERT_TRUE(run("minisign -S -s " + p("key.sec") + " -m " + p("setup.exe") + " -t \"$(printf 'version:1.4.0')\""));
    minisig_ = encoding::base64_encode(*velkrin::fs::read_file(p("setup.exe.minisig")));
    key_ = encoding::base64_encode(*velkrin::fs::read_file(p("key.pub")));
    events_ = std::make_shared<const std::function<void(HostEvent)>>([this](HostEvent e) {
      std::lock_guard lock(mutex_);
      if (auto* u = std::get_if<events::Update>(&e)) states_.push_back(u->state);
    });
    // The program's own reply time-out: a busy machine never meets it here, and
    // a failure that should come at once shows as one for "timeout".
    manager_ = UpdateManager::create(dir_ / "updates", key_, "1.3.9", events_, nullptr,
                                     UpdateTiming{30000ms, 20ms, 200ms});
  }
  void TearDown() override {
    if (phone_.joinable()) phone_.join();
  }

  std::string p(const std::string& name) const { return (dir_ / name).string(); }
  static bool run(const std::string& cmd) {
    return velkrin::testing::run_capture(cmd + " >/dev/null 2>&1").has_value();
  }

  fam::UpdateOffer offer(std::string version = "1.4.0") const {
    const auto d = crypto::sha256(content_);
    return fam::UpdateOffer{1, version, "Velkrin-Setup-" + version + ".exe", content_.size(), Bytes(d.begin(), d.end()),
                            minisig_};
  }
  // How the phone answers request number n (from 0): the data it sends.
  using Script = std::function<std::vector<fam::UpdateMsg>(std::size_t n, const fam::UpdateGet&)>;
  UpdateRequestSender phone(Script script) {
    return [this, script](const fam::UpdateGet& get) -> std::expected<void, wire::ProtocolError> {
      std::size_t n;
      {
        std::lock_guard lock(mutex_);
        n = asked_.size();
        asked_.push_back(get);
      }
      if (phone_.joinable()) phone_.join();
      phone_ = std::thread([this, script, n, get] {
        for (auto& m : script(n, get)) manager_->on_update_offer("PHONE", "Anna", kSession, nullptr, std::move(m));
      });
      return {};
    };
  }
  // The asked range of content in data replies of at most 256 KiB.
  static std::vector<fam::UpdateMsg> slices(const Bytes& content, const fam::UpdateGet& get) {
    std::vector<fam::UpdateMsg> out;
    for (std::uint64_t at = get.offset; at < get.offset + get.len; at += 262144) {
      const auto end = std::min<std::uint64_t>(at + 262144, get.offset + get.len);
      out.push_back(fam::UpdateData{get.req_id, at, Bytes(content.begin() + at, content.begin() + end)});
    }
    return out;
  }
  std::vector<fam::UpdateMsg> honest(const fam::UpdateGet& get) const { return slices(content_, get); }
  void offer_from_phone(Script script, fam::UpdateOffer o) {
    manager_->on_update_offer("PHONE", "Anna", kSession, phone(std::move(script)), std::move(o));
  }
  std::string wait_end() {
    std::string s;
    const bool ended = platform::testing::eventually([&] {
      s = manager_->status_view().state;
      return s == "ready" || s == "failed";
    });
    return ended ? s : "stuck";
  }

  platform::testing::TempDir temp_{"velkrin_update_flow"};
  fsys::path dir_ = temp_.path();
  Bytes content_;
  std::string minisig_, key_;
  HostEventSink events_;
  std::shared_ptr<UpdateManager> manager_;
  std::mutex mutex_;
  std::vector<std::string> states_;
  std::vector<fam::UpdateGet> asked_;
  std::thread phone_;
};

TEST_F(UpdateFlow, OffersAreCheckedFieldByFieldAndOnlyNewerOnesCount) {
  struct Case {
    std::function<void(fam::UpdateOffer&)> change;
    bool taken;
  };
  const Case cases[] = {
      {[](fam::UpdateOffer&) {}, true},
      {[](fam::UpdateOffer& o) { o.name = "velkrin-setup-1.4.0.exe"; }, false},
      {[](fam::UpdateOffer& o) { o.size = kUpdateSizeMax; }, true},
      {[](fam::UpdateOffer& o) { o.size = kUpdateSizeMax + 1; }, false},
      {[](fam::UpdateOffer& o) { o.size = 0; }, false},
      {[](fam::UpdateOffer& o) { o.sha256.pop_back(); }, false},
      {[](fam::UpdateOffer& o) { o.minisig.clear(); }, false},
      {[](fam::UpdateOffer& o) { o.minisig = std::string(4097, 'A'); }, false},
      {[](fam::UpdateOffer& o) { o.version = "1.4.0-beta"; o.name = "Velkrin-Setup-1.4.0-beta.exe"; }, false},
      {[](fam::UpdateOffer& o) { o.version = "1.3.9.0"; o.name = "Velkrin-Setup-1.3.9.0.exe"; }, false},
      {[](fam::UpdateOffer& o) { o.version = "1.3"; o.name = "Velkrin-Setup-1.3.exe"; }, false},
  };
  for (const auto& c : cases) {
    auto m = UpdateManager::create(dir_ / "u", key_, "1.3.9", nullptr, nullptr);
    auto o = offer();
    c.change(o);
    m->on_update_offer("PHONE", "Anna", kSession, nullptr, o);
    EXPECT_EQ(m->status_view().state, c.taken ? "available" : "none") << o.name << " " << o.size;
  }
}

TEST_F(UpdateFlow, DownloadRidesBusyAnswersAndEndsReadyWithTheVerifiedFile) {
  offer_from_phone(
      [this](std::size_t n, const fam::UpdateGet& get) -> std::vector<fam::UpdateMsg> {
        if (n == 1 || n == 2) return {fam::UpdateResult{get.req_id, fam::UpdateCode::Busy}};
        return honest(get);
      },
      offer());
  EXPECT_EQ(manager_->status_view().state, "available");
  ASSERT_TRUE(manager_->fetch());
  EXPECT_FALSE(manager_->fetch()) << "a second fetch while downloading";
  ASSERT_EQ(wait_end(), "ready");
  const auto view = manager_->status_view();
  EXPECT_EQ(view.received, content_.size());
  EXPECT_EQ(*velkrin::fs::read_file(dir_ / "updates" / "Velkrin-Setup-1.4.0.exe"), content_);
  std::lock_guard lock(mutex_);
  // Four ranges of at most 1 MiB, the second asked three times at one offset.
  ASSERT_EQ(asked_.size(), 6u);
  const std::uint64_t offsets[] = {0, MiB, MiB, MiB, 2 * MiB, 3 * MiB};
  for (std::size_t i = 0; i < asked_.size(); ++i) {
    EXPECT_EQ(asked_[i].offset, offsets[i]);
    EXPECT_EQ(asked_[i].len, std::min<std::uint64_t>(MiB, content_.size() - offsets[i]));
    if (i > 0) {
      EXPECT_GT(asked_[i].req_id, asked_[i - 1].req_id);
    }
  }
}

// A fetch that a download's "ready" lets in (here at once, from the event
// itself, with the installer gone again) gets a slot of its own: the ending
// download does not clear it, so the phone's answers reach the new download.
TEST_F(UpdateFlow, AFetchRightAfterReadyKeepsItsOwnSlot) {
  auto self = std::make_shared<std::weak_ptr<UpdateManager>>();
  auto readies = std::make_shared<std::atomic<int>>(0);
  const auto target = dir_ / "updates" / "Velkrin-Setup-1.4.0.exe";
  auto sink = std::make_shared<const std::function<void(HostEvent)>>([self, readies, target](HostEvent e) {
    const auto* u = std::get_if<events::Update>(&e);
    if (!u || u->state != "ready" || readies->fetch_add(1) != 0) return;
    std::error_code ec;
    fsys::remove(target, ec);
    if (auto m = self->lock()) {
      EXPECT_TRUE(m->fetch());
    }
  });
  manager_ = UpdateManager::create(dir_ / "updates", key_, "1.3.9", sink, nullptr, UpdateTiming{30000ms, 20ms, 200ms});
  *self = manager_;
  offer_from_phone([this](std::size_t, const fam::UpdateGet& get) { return honest(get); }, offer());
  ASSERT_TRUE(manager_->fetch());
  (void)platform::testing::eventually(
      [&] { return readies->load() >= 2 || manager_->status_view().state == "failed"; });
  EXPECT_EQ(readies->load(), 2) << manager_->status_view().state << " " << manager_->status_view().reason.value_or("");
  EXPECT_EQ(manager_->status_view().state, "ready");
}

// A failed download's files stay while its offer is there: a clean-up keeps
// what a fetch would resume from.
TEST_F(UpdateFlow, CleaningUpKeepsTheFilesOfTheOfferInHand) {
  manager_ = UpdateManager::create(dir_ / "updates", key_, "1.3.9", events_, nullptr, UpdateTiming{200ms, 20ms, 200ms});
  offer_from_phone(
      [this](std::size_t, const fam::UpdateGet& get) {
        auto first = slices(content_, get);
        first.resize(1);
        return first;
      },
      offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "failed");
  EXPECT_EQ(manager_->status_view().reason, "timeout");
  const auto stale = dir_ / "updates" / "Velkrin-Setup-1.3.0.exe.part";
  ASSERT_TRUE(velkrin::fs::write_atomic(stale, Bytes{'M', 'Z'}));
  manager_->remove_stale_installers();
  PhoneUpdateOffer mine;
  mine.sha256 = offer().sha256;
  EXPECT_TRUE(fsys::exists(manager_->partial_path(mine)));
  EXPECT_FALSE(fsys::exists(stale));
}

TEST_F(UpdateFlow, APartialResumesOnlyForTheSameInstallerAndBadDataFails) {
  // A partial of this installer (named by its checksum) is resumed.
  auto o = offer();
  fsys::create_directories(dir_ / "updates");
  const auto partial = dir_ / "updates" / (encoding::hex_encode(o.sha256) + ".part");
  ASSERT_TRUE(velkrin::fs::write_atomic(partial, ByteView(content_.data(), 2 * MiB)));
  // Another installer's partial of the same version is not read.
  ASSERT_TRUE(velkrin::fs::write_atomic(dir_ / "updates" / "Velkrin-Setup-1.4.0.exe.part", Bytes(3 * MiB, 0xEE)));
  offer_from_phone([this](std::size_t, const fam::UpdateGet& get) { return honest(get); }, o);
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "ready");
  {
    std::lock_guard lock(mutex_);
    ASSERT_FALSE(asked_.empty());
    EXPECT_EQ(asked_.front().offset, 2 * MiB);
  }

  // Data at the wrong offset: the partial goes, the reason is "phone".
  auto other = UpdateManager::create(dir_ / "updates2", key_, "1.3.9", nullptr, nullptr, UpdateTiming{30000ms, 20ms, 200ms});
  manager_ = other;
  offer_from_phone(
      [this](std::size_t, const fam::UpdateGet& get) -> std::vector<fam::UpdateMsg> {
        auto d = honest(get);
        std::get<fam::UpdateData>(d[1]).offset += 1;
        return d;
      },
      o);
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "failed");
  EXPECT_EQ(manager_->status_view().reason, "phone");
  EXPECT_FALSE(fsys::exists(dir_ / "updates2" / (encoding::hex_encode(o.sha256) + ".part")));
  // The same offer again makes it available.
  manager_->on_update_offer("PHONE", "Anna", kSession, nullptr, o);
  EXPECT_EQ(manager_->status_view().state, "available");
}

TEST_F(UpdateFlow, TamperedInstallersFailWithTheirReason) {
  struct Case {
    std::function<void(Bytes&, fam::UpdateOffer&)> tamper;
    std::string reason;
  };
  const Case cases[] = {
      {[](Bytes& c, fam::UpdateOffer&) { c.back() ^= 1; }, "checksum"},
      {[](Bytes& c, fam::UpdateOffer& o) {
         c.back() ^= 1;
         const auto d = crypto::sha256(c);
         o.sha256.assign(d.begin(), d.end());
       },
       "signature"},
      {[](Bytes& c, fam::UpdateOffer& o) {
         c[0] = 'N';
         const auto d = crypto::sha256(c);
         o.sha256.assign(d.begin(), d.end());
       },
       "not_installer"},
      {[](Bytes&, fam::UpdateOffer& o) {
         o.version = "1.4.1";
         o.name = "Velkrin-Setup-1.4.1.exe";
       },
       "version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    Bytes served = content_;
    auto o = offer();
    c.tamper(served, o);
    manager_ = UpdateManager::create(dir_ / ("t" + std::to_string(n++)), key_, "1.3.9", nullptr, nullptr,
                                     UpdateTiming{30000ms, 20ms, 200ms});
    offer_from_phone(
        [served](std::size_t, const fam::UpdateGet& get) { return slices(served, get); },
        o);
    ASSERT_TRUE(manager_->fetch());
    ASSERT_EQ(wait_end(), "failed") << c.reason;
    EXPECT_EQ(manager_->status_view().reason, c.reason);
  }
}

TEST_F(UpdateFlow, InstallStartsTheCheckedCopyAndNotWhatLiesInTheFolderLater) {
  Bytes launched;
  std::vector<std::string> args;
  manager_ = UpdateManager::create(
      dir_ / "updates", key_, "1.3.9", nullptr,
      [&](platform::File& held, const fsys::path& program, const std::vector<std::string>& a)
          -> std::expected<void, std::string> {
        // Meanwhile someone swaps the folder's file: the held copy is what runs.
        EXPECT_TRUE(velkrin::fs::write_atomic(dir_ / "updates" / "Velkrin-Setup-1.4.0.exe", Bytes(content_.size(), 'X')));
        EXPECT_NE(program.parent_path(), dir_ / "updates");
        launched.resize(content_.size());
        EXPECT_TRUE(held.seek(0));
        EXPECT_TRUE(held.read_exact(launched));
        args = a;
        return {};
      },
      UpdateTiming{30000ms, 20ms, 200ms});
  EXPECT_EQ(manager_->install().error(), "not_ready");
  offer_from_phone([this](std::size_t, const fam::UpdateGet& get) { return honest(get); }, offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "ready");
  ASSERT_TRUE(manager_->install());
  EXPECT_EQ(launched, content_);
  EXPECT_EQ(args, (std::vector<std::string>{"/S", "/UPDATE", "/R"}));

  // A file changed after the download is refused, deleted, and the state fails.
  manager_ = UpdateManager::create(dir_ / "updates3", key_, "1.3.9", nullptr, nullptr, UpdateTiming{30000ms, 20ms, 200ms});
  offer_from_phone([this](std::size_t, const fam::UpdateGet& get) { return honest(get); }, offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "ready");
  const auto installer = dir_ / "updates3" / "Velkrin-Setup-1.4.0.exe";
  Bytes changed = content_;
  changed[100] ^= 0xFF;
  ASSERT_TRUE(velkrin::fs::write_atomic(installer, changed));
  EXPECT_EQ(manager_->install().error(), "checksum");
  EXPECT_FALSE(fsys::exists(installer));
  EXPECT_EQ(manager_->status_view().state, "failed");
  // Without a launcher (Linux) the start fails with "launch" and the state stays ready.
  offer_from_phone([this](std::size_t, const fam::UpdateGet& get) { return honest(get); }, offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "ready");
  EXPECT_EQ(manager_->install().error(), "launch");
  EXPECT_EQ(manager_->status_view().state, "ready");
}

TEST_F(UpdateFlow, TheEndOfTheSessionADownloadAskedOverFailsItEvenAfterANewerSessionTookOver) {
  // The phone never answers; it reconnects and offers again over the new session.
  offer_from_phone([](std::size_t, const fam::UpdateGet&) { return std::vector<fam::UpdateMsg>{}; }, offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_TRUE(platform::testing::eventually([&] {
    std::lock_guard lock(mutex_);
    return !asked_.empty();
  })) << "the download never asked the phone";
  manager_->on_update_offer("PHONE", "Anna", kNewerSession, nullptr, offer());
  manager_->session_ended("PHONE", kSession);
  // Told at once, not after the reply time-out.
  ASSERT_EQ(wait_end(), "failed");
  EXPECT_EQ(manager_->status_view().reason, "connection");
  // The newer session's offer stays: it is what another phone's offer falls
  // back to, and its own end is what drops it.
  manager_->on_update_offer("OTHER", "Ben", kOtherSession, nullptr, offer("1.6.0"));
  manager_->session_ended("OTHER", kOtherSession);
  EXPECT_EQ(manager_->status_view().peer_id, "PHONE");
  EXPECT_EQ(manager_->status_view().version, "1.4.0");
  manager_->session_ended("PHONE", kNewerSession);
  EXPECT_EQ(manager_->status_view().peer_id, std::nullopt);
}

TEST_F(UpdateFlow, ASessionEndBehindARangesLastDataFailsTheDownloadAtOnceAndKeepsTheData) {
  // The end is noticed just after the first range's data, before the next
  // range is asked for. Asking still "succeeds" (a write to a socket whose
  // peer has gone does at first): the end must not be lost with the first
  // range's replies, or the download waits out the reply time-out.
  manager_->on_update_offer(
      "PHONE", "Anna", kSession,
      [this](const fam::UpdateGet& get) -> std::expected<void, wire::ProtocolError> {
        if (phone_.joinable()) phone_.join();
        if (get.offset == 0) {
          phone_ = std::thread([this, get] {
            for (auto& m : honest(get)) manager_->on_update_offer("PHONE", "Anna", kSession, nullptr, std::move(m));
            manager_->session_ended("PHONE", kSession);
          });
        }
        return {};
      },
      offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "failed");
  EXPECT_EQ(manager_->status_view().reason, "connection");
  // What came before the end stays for a later resume.
  EXPECT_EQ(fsys::file_size(dir_ / "updates" / (encoding::hex_encode(offer().sha256) + ".part")), MiB);
}

TEST_F(UpdateFlow, ADownloadThatFailsOnTheWayOutStaysFailedWhenItsSessionEnds) {
  // A range's request finds the session closed before the session's end is
  // told here: the download has already failed, and the end must leave it
  // failed, as it does when it comes first; the offer moves on all the same.
  // Past the first range every request fails.
  const auto closing_phone = [this](std::uint64_t session) -> UpdateRequestSender {
    return [this, session](const fam::UpdateGet& get) -> std::expected<void, wire::ProtocolError> {
      if (phone_.joinable()) phone_.join();
      if (get.offset != 0) return std::unexpected(wire::ProtocolError::closed());
      phone_ = std::thread([this, session, get] {
        for (auto& m : honest(get)) manager_->on_update_offer("PHONE", "Anna", session, nullptr, std::move(m));
      });
      return {};
    };
  };
  manager_->on_update_offer("PHONE", "Anna", kSession, closing_phone(kSession), offer());
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "failed");
  manager_->session_ended("PHONE", kSession);
  auto view = manager_->status_view();
  EXPECT_EQ(view.state, "failed");
  EXPECT_EQ(view.reason, "connection");
  EXPECT_EQ(view.version, std::nullopt);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(states_.back(), "failed");
  }

  // Again over a new session, with another phone's older offer in hand.
    manager_->on_update_offer("PHONE", "Anna", kNewerSession, closing_phone(kNewerSession), offer());
  manager_->on_update_offer("OTHER", "Ben", kOtherSession, nullptr, offer("1.3.10"));
  ASSERT_EQ(manager_->status_view().state, "available");
  ASSERT_TRUE(manager_->fetch());
  ASSERT_EQ(wait_end(), "failed");
  manager_->session_ended("PHONE", kNewerSession);
  view = manager_->status_view();
  EXPECT_EQ(view.state, "failed");
  EXPECT_EQ(view.version, "1.3.10");
  // The next end goes by the usual rule: no offer is left, and the state is none.
  manager_->session_ended("OTHER", kOtherSession);
  EXPECT_EQ(manager_->status_view().state, "none");
}

// Sessions are told apart by their connection rank: the end of another
// session of the same phone leaves the offer this one made.
TEST_F(UpdateFlow, TheEndOfAnotherSessionOfThePhoneLeavesItsOffer) {
  manager_->on_update_offer("PHONE", "Anna", kSession, nullptr, offer());
  manager_->session_ended("PHONE", kNewerSession);
  EXPECT_EQ(manager_->status_view().state, "available");
  EXPECT_EQ(manager_->status_view().peer_id, "PHONE");
  manager_->session_ended("PHONE", kSession);
  EXPECT_EQ(manager_->status_view().state, "none");
  EXPECT_EQ(manager_->status_view().peer_id, std::nullopt);
}

TEST_F(UpdateFlow, SessionEndFallsBackToAnotherPhonesOffer) {
  manager_->on_update_offer("OTHER", "Ben", kOtherSession, nullptr, offer("1.4.0"));
  manager_->on_update_offer("PHONE", "Anna", kSession, nullptr, offer("1.5.0"));
  EXPECT_EQ(manager_->status_view().version, "1.5.0");
  // An older offer does not replace the current one.
  manager_->on_update_offer("THIRD", "Cy", kOtherSession, nullptr, offer("1.4.5"));
  EXPECT_EQ(manager_->status_view().version, "1.5.0");
  manager_->session_ended("PHONE", kSession);
  const auto view = manager_->status_view();
  EXPECT_EQ(view.version, "1.4.5");
  EXPECT_EQ(view.state, "available");
  manager_->session_ended("THIRD", kOtherSession);
  manager_->session_ended("OTHER", kOtherSession);
  EXPECT_EQ(manager_->status_view().state, "none");
  EXPECT_EQ(manager_->status_view().version, std::nullopt);
}

}  // namespace
}  // namespace velkrin::host
