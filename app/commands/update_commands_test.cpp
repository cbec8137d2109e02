// update_install through the program's command table: it answers at once,
// and the program exits with status 0 about 0.4 s later, so the installer
// can replace its files; a refused install leaves the program running.
#include "app/commands/update_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "core/testing/test_util.h"
#include "host/service/host.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;

bool run_quietly(const std::string& cmd) { return velkrin::testing::run_capture(cmd + " >/dev/null 2>&1").has_value(); }

TEST(UpdateInstallCommand, AnswersAtOnceAndExitsAboutFourTenthsOfASecondLater) {
  VELKRIN_SKIP_WITHOUT_TOOL("minisign");
  platform::testing::TempDir temp("velkrin_update_install");
  const auto dir = temp.path();
  const auto at = [&](const char* name) { return (dir / name).string(); };
  ASSERT_TRUE(run_quietly("minisign -G -W -p " + at("key.pub") + " -s " + at("key.sec")));
  Bytes installer(64 * 1024, 0x5A);
  installer[0] = 'M';
  installer[1] = 'Z';
  const auto updates = dir / "updates";
  const auto final_file = updates / "Velkrin-Setup-1.4.0.exe";
  std::filesystem::create_directories(updates);
  ASSERT_TRUE(velkrin::fs::write_atomic(final_file, installer));
  ASSERT_TRUE(run_quietly("minisign -S -s " + at("key.sec") + " -m " + final_file.string() + " -x " +
                          at("setup.minisig") + " -t \"$(printf 'version:1.4.0')\""));
  const std::string minisig = encoding::base64_encode(*velkrin::fs::read_file(dir / "setup.minisig"));
  const std::string key = encoding::base64_encode(*velkrin::fs::read_file(dir / "key.pub"));

  std::atomic<int> launches{0};
  auto manager = host::UpdateManager::create(updates, key, "1.3.9", nullptr,
                                             [&](platform::File&, const std::filesystem::path&,
                                                 const std::vector<std::string>&) -> std::expected<void, std::string> {
                                               ++launches;
                                               return {};
                                             });
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  auto host = testing::make_test_host(dir / "host", nullptr, [&](host::HostParts& parts) { parts.update = manager; });
  ASSERT_TRUE(host);
  rt->handle().state<AppState>()->host_slot.set(host);

  // Nothing offered yet: refused, and the program stays.
  const auto refused = rt->invoke_waiting("main", "update_install");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, shell::PageAnswer::Kind::rejected);
  EXPECT_EQ(refused->json, "\"not_ready\"");
  EXPECT_EQ(launches.load(), 0);

  const auto digest = crypto::sha256(installer);
  manager->on_update_offer("PHONE", "Anna", 1, nullptr,
                           families::UpdateOffer{1, "1.4.0", "Velkrin-Setup-1.4.0.exe", installer.size(),
                                                 Bytes(digest.begin(), digest.end()), minisig});
  ASSERT_TRUE(manager->fetch());  // the checked file is already there: ready at once
  ASSERT_EQ(manager->status_view().state, "ready");

  const auto answer = rt->invoke_waiting("main", "update_install");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, shell::PageAnswer::Kind::resolved);
  EXPECT_EQ(answer->json, "null");
  EXPECT_EQ(launches.load(), 1);

  std::optional<std::expected<int, std::string>> ended;
  (void)platform::testing::eventually([&] { return (ended = rt->drain()).has_value(); });
  const auto after = std::chrono::steady_clock::now() - answered;
  // The failure bound catches a program that forgot to go.
  ASSERT_TRUE(ended) << "no exit";
  EXPECT_EQ(ended->value_or(-1), 0);
  // The delay itself is 0.4 s; anything under 0.3 s is not waiting for the
  // installer.
  EXPECT_GE(after, 300ms);
}

}  // namespace
}  // namespace velkrin::app
