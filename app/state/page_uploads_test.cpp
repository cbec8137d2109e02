#include "app/state/page_uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

TEST(UploadFileName, ThePagesNameIsMadeSafeOrRefused) {
  struct Case {
    const char* from_page;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"Caf%C3%A9%20menu.txt", "Café menu.txt"},
      {"%E5%86%99%E7%9C%9F.jpg", "写真.jpg"},
      // Never a folder: the page has no say in where the copy goes.
      {"..%2F..%2Fetc%2Fpasswd", std::nullopt},
      {"../x", std::nullopt},
      {"a%5Cb.txt", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      // Not text, or not encoded as encodeURIComponent does.
      {"%FF.bin", std::nullopt},
      {"%C3", std::nullopt},
      {"bad%2", std::nullopt},
      {"bad%zz", std::nullopt},
      // What Windows refuses in a name becomes "_"; trailing dots and blanks go.
      {"a%3Ab%2Ac%3F%22%3C%3E%7C.txt", "a_b_c_____.txt"},
      {"tab%09and%0Anew%00line", "tab_and_new_line"},
      {"notes.txt.%20.", "notes.txt"},
      {"%20.", std::nullopt},
      {"CON", "_CON"},
      {"lpt1.txt", "_lpt1.txt"},
      {"COM10.txt", "COM10.txt"},
      {".profile", ".profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_file_name(c.from_page), c.stored) << c.from_page;
  // Long names are cut on a character boundary.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "%C3%A9";
  const auto cut = upload_file_name(long_name);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 200u);
}

TEST(PageUploads, ACopyGoesWithItsLeaseOrWithTheProgram) {
  std::filesystem::path folder;
  std::filesystem::path sent;
  {
    PageUploads uploads(1024);
    auto made = uploads.create("a.txt");
    ASSERT_TRUE(made) << made.error().message();
    auto again = uploads.create("a.txt");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(made->path, again->path);  // equal names never meet
    folder = made->path.parent_path().parent_path();
    // The upload route closes each copy once written, before it is sent.
    made->file = platform::File{};
    again->file = platform::File{};

    sent = made->path;
    uploads.keep(sent);
    EXPECT_EQ(uploads.take_lease("/elsewhere/a.txt"), nullptr);
    auto lease = uploads.take_lease(sent);
    ASSERT_NE(lease, nullptr);
    EXPECT_EQ(uploads.take_lease(sent), nullptr);  // one lease per copy
    auto holder = lease;
    lease.reset();
    EXPECT_TRUE(std::filesystem::exists(sent));  // still held
    holder.reset();
    EXPECT_FALSE(std::filesystem::exists(sent));
    EXPECT_FALSE(std::filesystem::exists(sent.parent_path()));

    uploads.keep(again->path);  // never taken: goes with the program
    uploads.discard(again->path);
    EXPECT_FALSE(std::filesystem::exists(again->path));
    ASSERT_TRUE(uploads.create("b.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// Copies left by a run that ended without its clean-up (ended from outside,
// crashed) go at the next start; a running copy's, and anything else, stay.
TEST(PageUploads, StaleCopiesOfEndedRunsGoAtTheNextStart) {
  platform::testing::TempDir temp("velkrin-uploads-temp");
  const std::string own = std::to_string(platform::current_process_id());
  const std::string gone = "2147483632";  // above any process number either system hands out
  struct Entry {
    std::string name;
    bool folder;
    bool stays;
  };
  const Entry entries[] = {
      {"velkrin-drop-" + own + "-a1B2c3", true, true},    // this running process
      {"velkrin-drop-" + gone + "-d4E5f6", true, false},  // a process that ended
      {"velkrin-drop-" + gone + "-", true, false},
      {"velkrin-drop-x7Yz9q", true, true},  // no process number: not ours to judge
      {"velkrin-drop-" + gone, true, true},
      {"velkrin-drop--" + gone + "-a", true, true},
      {"other-" + gone + "-a1B2c3", true, true},
      {"velkrin-drop-" + gone + "-file", false, true},
  };
  for (const auto& e : entries) {
    const auto p = temp / e.name;
    if (e.folder) {
      std::filesystem::create_directories(p / "1");
      std::ofstream(p / "1" / "photo.jpg") << "copy";
    } else {
      std::ofstream(p) << "not a folder";
    }
  }
  remove_stale_uploads(temp.path());
  for (const auto& e : entries) EXPECT_EQ(std::filesystem::exists(temp / e.name), e.stays) << e.name;
  // Nothing there: nothing fails.
  remove_stale_uploads(temp / "none");

  // This program's own copies carry its number.
  PageUploads uploads(1024);
  auto made = uploads.create("a.txt");
  ASSERT_TRUE(made);
  const std::string folder = platform::path_utf8(made->path.parent_path().parent_path().filename());
  EXPECT_TRUE(folder.starts_with("velkrin-drop-" + own + "-")) << folder;
}

}  // namespace
}  // namespace velkrin::app
