/*
 * Checks the permissions file and the remote commands, first as plain functions on text and
 * temporary folders, then through a fake app that has no running host. The command test compares
 * whole JSON answers, so key order counts as well. The last test feeds host events to the bridge
 * and reads the file and the guard straight after each step, which requires the bridge to finish
 * its work before it returns.
 */
#include "app/commands/remote_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/bridge/host_event_bridge.h"
#include "app/state/remote_ctl_state.h"
#include "app/window/remote_guard.h"
#include "platform/input.h"
#include "host/events/host_event.h"
#include "app/testing/fake_app.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using host::RemotePermission;
// A sorts before B in byte order; the expected texts below depend on that.
constexpr const char* A = "A2B3C4D5E6F7G2H3J4K5L6M7NP";
constexpr const char* B = "K7Q2M4X9B3C5D6F8G2H4J6K8LM";

// Binary mode keeps line feeds as they are on disk, so the exact layout can be compared. A missing
// file reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One bad entry refuses the whole text: in the "another word" case A's valid line is lost along
// with B's.
TEST(RemotePermissionsFile, ReadsOnlyAFlatObjectOfTheThreeWords) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<RemotePermissionMap> out;
  };
  const Case cases[] = {
      {"empty object", "{}", RemotePermissionMap{}},
      {"any layout", std::string("{\"") + B + "\":\"denied\",\n\t\"" + A + "\" : \"allowed\" }  \n",
       RemotePermissionMap{{A, RemotePermission::allowed}, {B, RemotePermission::denied}}},
      {"unset is a word", std::string("{\"") + A + "\":\"unset\"}", RemotePermissionMap{{A, RemotePermission::unset}}},
      {"repeated key keeps the last", std::string("{\"") + A + "\":\"denied\",\"" + A + "\":\"allowed\"}",
       RemotePermissionMap{{A, RemotePermission::allowed}}},
      {"another word", std::string("{\"") + A + "\":\"allowed\",\"" + B + "\":\"yes\"}", std::nullopt},
      {"a boolean", std::string("{\"") + A + "\":true}", std::nullopt},
      {"nested", std::string("{\"") + A + "\":{\"x\":\"allowed\"}}", std::nullopt},
      {"an array", "[\"allowed\"]", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"not JSON", "allowed", std::nullopt},
      {"deep nesting", std::string(100000, '[') , std::nullopt},
      {"bad UTF-8", "{\"\xff\":\"allowed\"}", std::nullopt},
  };
  // The label is printed on a mismatch, as the loop itself would not tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(parse_remote_permissions(c.text), c.out) << c.what;
}

TEST(RemotePermissionsFile, WritesSortedPrettyWithoutAFinalLineFeed) {
  EXPECT_EQ(remote_permissions_text({}), "{}");
  EXPECT_EQ(remote_permissions_text({{A, true}}), std::string("{\n  \"") + A + "\": \"allowed\"\n}");
  // B is given first and must come out second.
  EXPECT_EQ(remote_permissions_text({{B, false}, {A, true}}),
            std::string("{\n  \"") + A + "\": \"allowed\",\n  \"" + B + "\": \"denied\"\n}");
}

TEST(RemotePermissionsFile, SavesThroughTheTemporaryFileAndLoadsBack) {
  platform::testing::TempDir dir;
  const auto path = dir.path() / "cfg" / "remote.json";
  // A malformed file loads empty and is replaced by the next save.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the load.
  std::ofstream(path) << "{\"" << A << "\":\"maybe\"}";
  EXPECT_TRUE(load_remote_permissions(path).empty());
  ASSERT_TRUE(save_remote_permissions(path, {{B, true}, {A, false}}));
  EXPECT_EQ(slurp(path), std::string("{\n  \"") + A + "\": \"denied\",\n  \"" + B + "\": \"allowed\"\n}");
  // The rename must have used up the temporary file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cfg" / "remote.json.tmp"));
  EXPECT_EQ(load_remote_permissions(path),
            (RemotePermissionMap{{A, RemotePermission::denied}, {B, RemotePermission::allowed}}));
  // A file that was never written is no error; it loads as no decisions.
  EXPECT_TRUE(load_remote_permissions(dir.path() / "missing.json").empty());
}

// The refusal has to come before the rename, the only step that touches the real file. Denied is
// saved over allowed so that a wrongly replaced file would differ.
TEST(RemotePermissionsFile, AFailedSaveSaysSoAndKeepsTheOldFile) {
  platform::testing::TempDir dir;
  const auto path = dir.path() / "remote.json";
  ASSERT_TRUE(save_remote_permissions(path, {{A, true}}));
  const auto before = slurp(path);
  // The temporary file's name is taken by a folder: the write cannot happen.
  std::filesystem::create_directories(dir.path() / "remote.json.tmp");
  EXPECT_FALSE(save_remote_permissions(path, {{A, false}}));
  EXPECT_EQ(slurp(path), before);
}

TEST(RemoteCommands, StateBeforeAndAfterStartUp) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  // Before the state is registered: empty, as with no file.
  // "supported": whether this system's input really injects (Windows: yes;
  // the Linux model: no).
  const std::string supported = platform::system_input()->injects() ? "true" : "false";
  // No state is registered yet, so this takes the branch that leaves both collections empty.
  auto answer = rt->invoke("main", "remote_state", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"({"permissions":{},"active":[],"supported":)" + supported + "}");

  auto state = std::make_shared<RemoteCtlState>();
  // Given as B, A and expected as A, B: the state's map sorts by id.
  state->permissions.set({{B, false}, {A, true}});
  state->active.set({B});
  ASSERT_TRUE(rt->handle().manage(state));
  answer = rt->invoke("main", "remote_state", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, std::string(R"({"permissions":{")") + A + R"(":"allowed",")" + B +
                              R"(":"denied"},"active":[")" + B + R"("],"supported":)" + supported + "}");
  // Without a running host the others do nothing and answer null; a
  // missing argument is refused before any effect.
  answer = rt->invoke("main", "stop_remote", std::string(R"({"deviceId":")") + A + "\"}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, "null");
  // "allowed" is left out on purpose. The call still yields an answer, but of a kind other than
  // resolved.
  answer = rt->invoke("main", "set_remote_permission", std::string(R"({"deviceId":")") + A + "\"}");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->kind, shell::PageAnswer::Kind::resolved);
}

TEST(RemoteCommands, HostEventsKeepTheFileAndTheGuardCurrent) {
  platform::testing::TempDir dir;
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const auto app = rt->handle();
  auto state = std::make_shared<RemoteCtlState>();
  // The path must be set, as the bridge saves to the place the state names.
  state->path.set(dir.path() / "remote.json");
  ASSERT_TRUE(app.manage(state));
  namespace ev = host::events;

  bridge_host_event(app, host::HostEvent{ev::RemotePermission{B, true}});
  bridge_host_event(app, host::HostEvent{ev::RemotePermission{A, false}});
  // Both lines are expected after the second event, so a save writes all decisions and not just
  // the newest.
  EXPECT_EQ(slurp(dir.path() / "remote.json"),
            std::string("{\n  \"") + A + "\": \"denied\",\n  \"" + B + "\": \"allowed\"\n}");

  // Two phones active; the guard runs until the last one ends.
  bridge_host_event(app, host::HostEvent{ev::RemoteState{A, "allowed", std::nullopt}});
  // A paused phone still counts as active, so the guard has to go on watching after A closes.
  bridge_host_event(app, host::HostEvent{ev::RemoteState{B, "paused", 2000}});
  const auto guard = app.state<RemoteGuard>();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->watching());
  bridge_host_event(app, host::HostEvent{ev::RemoteState{A, "closed", std::nullopt}});
  EXPECT_TRUE(guard->watching());
  // B ends by losing its connection and not by a RemoteState event; both ways must take a phone
  // off the active list.
  bridge_host_event(app, host::HostEvent{ev::Closed{B, "disconnected"}});
  EXPECT_FALSE(guard->watching());
  EXPECT_TRUE(state->active.get().empty());

  // Revoking drops the line.
  bridge_host_event(app, host::HostEvent{ev::Revoked{B}});
  // B's line is gone and not turned into "denied", while A's decision stays.
  EXPECT_EQ(slurp(dir.path() / "remote.json"), std::string("{\n  \"") + A + "\": \"denied\"\n}");
}

}  // namespace
}  // namespace velkrin::app
