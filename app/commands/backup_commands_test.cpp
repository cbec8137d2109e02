#include "app/commands/backup_commands.h"

#include <gtest/gtest.h>

#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"

namespace velkrin::app {
namespace {

// The backup folder's "Change" on a system without dialogs tells the page
// why nothing opened, as the other folder choosers do.
TEST(BackupCommands, ChangingTheFolderWithoutDialogsSaysSo) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  rt->fail_dialogs(true);
  const auto answer = rt->invoke_waiting("main", "pick_backup_folder");
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->kind, shell::PageAnswer::Kind::rejected) << answer->json;
  EXPECT_NE(answer->json.find(companion::t("error.dialogsUnavailable")), std::string::npos) << answer->json;
}

}  // namespace
}  // namespace velkrin::app
