// Windows-only sides of the file facility: access lists of private files,
// links as reparse points, hidden folders, and sharing with the file's owner.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <string>

#include "platform/win32/security.h"

namespace velkrin::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The current user's SID in string form, for descriptors written in SDDL.
std::wstring user_sid_text() {
  const auto text = win32::current_user_sid_text();
  EXPECT_TRUE(text);
  return text ? *text : std::wstring();
}

class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velkrin_fs_" + std::to_string(GetCurrentProcessId()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  // A symbolic link, or false when this system will not make one for us.
  bool link(const fs::path& at, const fs::path& target, bool folder) {
    return CreateSymbolicLinkW(at.c_str(), target.c_str(),
                               (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  }
  fs::path dir_;
  FileSystem& files = real_file_system();
};

TEST_F(Win32Files, WritesReadsAndReportsWhatItHolds) {
  const auto p = dir_ / "partial";
  auto f = files.create_new(p, Access::read_write);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->write_all(bytes_of("hello world")));
  ASSERT_TRUE(f->flush_to_disk());
  ASSERT_TRUE(f->seek(6));
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(f->read_exact(got));
  EXPECT_EQ(got, bytes_of("world"));
  auto end = f->read_exact(got);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), std::errc::no_message_available);
  ASSERT_TRUE(f->set_length(5));
  auto info = f->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->kind, EntryKind::file);
  EXPECT_EQ(info->size, 5u);
  ASSERT_TRUE(f->set_mtime_ms(1700000000123));
  ASSERT_TRUE(f->close());
  auto source = files.open_for_reading(p);
  ASSERT_TRUE(source);
  auto stamp = source->info();
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_EQ(stamp->mtime_ns, 1700000000123000000);

  auto again = files.create_new(p, Access::write);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  auto missing = files.open_no_follow(dir_ / "missing", Access::read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Whether this system keeps the access list a program gives a file: one
// naming only the user is set and read back (wine 8 answers with lists of
// its own making).
bool keeps_file_access_lists(const fs::path& probe, const std::wstring& me) {
  std::ofstream(probe) << "probe";
  PSECURITY_DESCRIPTOR wanted = nullptr;
  const std::wstring sddl = L"D:P(A;;FA;;;" + me + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &wanted, nullptr)) {
    return false;
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL wanted_dacl = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &wanted_dacl, &defaulted);
  const DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, wanted_dacl, nullptr);
  LocalFree(wanted);
  if (set != ERROR_SUCCESS) return false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(probe.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool kept = dacl != nullptr && dacl->AceCount == 1;
  LocalFree(sd);
  return kept;
}

TEST_F(Win32Files, PrivateFilesGrantTheUserAlone) {
  if (!keeps_file_access_lists(dir_ / "probe", user_sid_text())) {
    GTEST_SKIP() << "this system does not keep the access lists programs give files";
  }
  const auto p = dir_ / "key";
  auto f = files.create_private(p);
  ASSERT_TRUE(f) << f.error().message();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  // Every entry that grants anything names the user.
  const std::wstring me = user_sid_text();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text));
    const std::wstring sid(text);
    LocalFree(text);
    EXPECT_EQ(sid, me) << "entry " << i << " grants " << std::string(sid.begin(), sid.end());
  }
  LocalFree(sd);
}

TEST_F(Win32Files, LooksAndOpensNeverFollowALink) {
  write(dir_ / "target", "x");
  fs::create_directories(dir_ / "folder");
  auto file = files.look_no_follow(dir_ / "target");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, EntryKind::file);
  EXPECT_EQ(file->size, 1u);
  EXPECT_EQ(files.look_no_follow(dir_ / "folder")->kind, EntryKind::folder);
  EXPECT_EQ(files.look_no_follow(dir_ / "nothing").error(), std::errc::no_such_file_or_directory);

  if (!link(dir_ / "file-link", dir_ / "target", false) || !link(dir_ / "folder-link", dir_ / "folder", true)) {
    GTEST_SKIP() << "this system made no symbolic link for the test (error " << GetLastError() << ")";
  }
  // The system itself must open a link as itself for the rest to mean
  // anything (wine 8 cannot).
  const HANDLE raw = CreateFileW((dir_ / "file-link").c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    GTEST_SKIP() << "this system cannot open a symbolic link as itself (error " << GetLastError() << ")";
  }
  CloseHandle(raw);
  EXPECT_EQ(files.look_no_follow(dir_ / "file-link")->kind, EntryKind::link);
  EXPECT_EQ(files.look_no_follow(dir_ / "folder-link")->kind, EntryKind::link);
  auto opened = files.open_no_follow(dir_ / "file-link", Access::read_write);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(files.create_new(dir_ / "file-link", Access::write));
  auto canonical = files.canonical_path(dir_ / "folder-link" / ".." / "file-link");
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_EQ(fs::path(*canonical).filename(), "target");
}

TEST_F(Win32Files, FoldersRenamesRemovalsAndHiding) {
  EXPECT_TRUE(files.create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(files.create_folders(dir_ / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "c"));
  EXPECT_EQ(files.create_folder(dir_ / "a").error(), std::errc::file_exists);
  ASSERT_TRUE(files.create_folder(dir_ / "d"));

  write(dir_ / "new", "new");
  write(dir_ / "old", "old");
  ASSERT_TRUE(files.rename_replace(dir_ / "new", dir_ / "old"));
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  std::ifstream in(dir_ / "old");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
  in.close();
  EXPECT_TRUE(files.remove_file(dir_ / "old").value());
  EXPECT_FALSE(files.remove_file(dir_ / "old").value());  // already gone

  auto canonical = files.canonical_path(dir_ / "a" / ".." / "d");
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(canonical->is_absolute());
  EXPECT_FALSE(canonical->wstring().starts_with(L"\\\\?\\"));
  EXPECT_EQ(canonical->filename(), "d");
  // The system's own form of the same name, for ids derived from it.
  const auto final_name = files.final_path_name(dir_ / "a" / ".." / "d");
  ASSERT_TRUE(final_name) << final_name.error().message();
  EXPECT_EQ(final_name->wstring(), L"\\\\?\\" + canonical->wstring());

  files.mark_hidden(dir_ / "d");
  EXPECT_NE(GetFileAttributesW((dir_ / "d").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(Win32Files, AFileBeingReadLetsItsOwnerChangeRenameAndRemoveIt) {
  write(dir_ / "doc", "0123456789");
  auto source = files.open_for_reading(dir_ / "doc");
  ASSERT_TRUE(source) << source.error().message();
  std::vector<std::uint8_t> buf(4);
  ASSERT_EQ(*source->read_some(buf), 4u);
  EXPECT_EQ(buf, bytes_of("0123"));
  ASSERT_TRUE(source->seek(8));
  ASSERT_EQ(*source->read_some(buf), 2u);
  EXPECT_EQ(*source->read_some(buf), 0u);

  {
    std::ofstream more(dir_ / "doc", std::ios::binary | std::ios::app);
    more << "ab";
    ASSERT_TRUE(more.good());
  }
  EXPECT_EQ(source->info()->size, 12u);
  std::error_code ec;
  fs::rename(dir_ / "doc", dir_ / "renamed", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(DeleteFileW((dir_ / "renamed").c_str())) << GetLastError();
  EXPECT_EQ(source->info()->size, 12u);  // the open file, not the path
}

}  // namespace
}  // namespace velkrin::platform
