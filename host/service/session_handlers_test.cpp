#include "host/service/session_handlers.h"

#include <gtest/gtest.h>

#include "core/families/family.h"
#include "core/session/hello.h"
#include "host/service/running_host_test_util.h"

namespace velkrin::host {
namespace {

namespace fam = families;

struct NoOpener final : OpenerHook {
  bool open_file(const std::filesystem::path&) override { return false; }
};

struct NoShellTools final : ShellToolsHook {
  std::optional<std::string> application_name(std::string_view) override { return std::nullopt; }
  bool show_in_folder(const std::filesystem::path&) override { return false; }
};

// The Caps a phone of the given role is told in the Hello, from a host whose
// hooks and stream switches are as the case sets them.
struct CapsCase {
  const char* name;
  bool opener;
  bool shell_tools;
  bool camera;
  bool mirror;
  std::uint8_t role;
  std::uint32_t present;
  std::uint32_t absent;
};

constexpr std::uint32_t kServedAlways = fam::CAP_CLIP | fam::CAP_BATCH | fam::CAP_INLINE | fam::CAP_BROWSE |
                                        fam::CAP_BACKUP | fam::CAP_CAPTURE | fam::CAP_PRINT;

TEST(SessionHandlerCaps, EveryServedFamilyIsAnnouncedFromTheSwitchThatServesIt) {
  const CapsCase cases[] = {
      {"no opener, no shell tools", false, false, true, true, 2, kServedAlways | 0x0C00,
       fam::CAP_OPEN | fam::CAP_EDIT},
      {"opener", true, false, true, true, 2, kServedAlways | fam::CAP_OPEN | 0x0C00, fam::CAP_EDIT},
      {"shell tools", false, true, true, true, 2, kServedAlways | fam::CAP_EDIT, fam::CAP_OPEN},
      {"camera off", true, true, false, true, 2, kServedAlways | 0x0800, 0x0400},
      {"mirror off", true, true, true, false, 2, kServedAlways | 0x0400, 0x0800},
      {"both kinds off", true, true, false, false, 2, kServedAlways, 0x0C00},
      // Roles other than 2 and 4 are never offered clipboard pull, browsing
      // or open-on-PC; capture and the streams do not depend on the role.
      {"role 1", true, true, true, true, 1, fam::CAP_BACKUP | fam::CAP_CAPTURE | fam::CAP_PRINT | fam::CAP_EDIT | 0x0C00,
       fam::CAP_CLIP | fam::CAP_BROWSE | fam::CAP_OPEN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir{"velkrin-handler-caps"};
    auto log = std::make_shared<testing::EventLog>();
    auto in = testing::loopback_host_inputs(dir.path() / "data", log, std::make_shared<keystore::MemoryKeyStore>());
    if (c.opener) in.config.hooks.opener = std::make_shared<NoOpener>();
    if (c.shell_tools) in.config.hooks.shell_tools = std::make_shared<NoShellTools>();
    auto host = start_host_service(std::move(in));
    ASSERT_TRUE(host) << host.error().text;
    (*host)->streams->set_kind_switches(c.camera, c.mirror);

    const auto hooks = build_session_handlers(*host);
    const std::uint32_t word = session::local_caps(session::effective_caps(hooks), c.role);
    EXPECT_EQ(word & c.present, c.present) << std::hex << word;
    EXPECT_EQ(word & c.absent, 0u) << std::hex << word;
    EXPECT_EQ(word & 0xFFFF0000u, 0u) << std::hex << word;
    (*host)->pairing->stop();
  }
}

// Once the host is gone a handler set announces no family it would serve.
TEST(SessionHandlerCaps, AHostThatIsGoneAnnouncesNothingItServed) {
  const auto hooks = build_session_handlers(std::weak_ptr<Host>{});
  const std::uint32_t word = session::local_caps(session::effective_caps(hooks), 2);
  EXPECT_EQ(word & (kServedAlways | fam::CAP_OPEN | fam::CAP_EDIT | 0x0C00), 0u) << std::hex << word;
}

}  // namespace
}  // namespace velkrin::host
