// The application a test file type is registered to open with: it leaves
// what it was started with beside the file it was given and ends at once,
// so that nothing a shell test starts outlives the test.
//
//   velkrin_open_probe.exe VERB FILE
//
// Writes "VERB\nFILE" (UTF-16, as received) to FILE.probe, whole or not at
// all: it is written under another name first, then renamed.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 2;
  if (argc != 3) {
    LocalFree(argv);
    return 2;
  }
  const std::wstring record = std::wstring(argv[1]) + L"\n" + argv[2];
  const std::wstring target = std::wstring(argv[2]) + L".probe";
  LocalFree(argv);
  const std::wstring part = target + L".part";
  HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(record.size() * sizeof(wchar_t));
  const bool whole = WriteFile(file, record.data(), bytes, &written, nullptr) && written == bytes;
  CloseHandle(file);
  if (!whole || !MoveFileExW(part.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
