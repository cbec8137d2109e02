// The Windows shell: the "open" verb for received and edited files and for
// folders, each on a short thread "velkrin-shell" with its own apartment;
// ShellExecuteExW with the default verb for links; the association's
// friendly name for the application; SHOpenFolderAndSelectItems for showing
// a file in its folder. In test runs (VELKRIN_SHELL_RECORD=1) nothing
// starts, as on Linux: folders "open", and files, links and mail find no
// application. A window opened by a test would outlive it on the test
// display.
#include "platform/shell_exec.h"

#include <windows.h>
#include <objbase.h>
#include <exdisp.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <optional>
#include <thread>

#include "platform/thread_name.h"

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform {

namespace {

constexpr std::string_view kNoApp = "no application is set up to open this";
// How long showing a file waits for its folder's window to be known.
constexpr std::chrono::seconds kFolderWindowWait{10};

bool recording() {
  static const bool on = [] {
    wchar_t value[8] = {};
    const DWORD n = GetEnvironmentVariableW(L"VELKRIN_SHELL_RECORD", value, 8);
    return n == 1 && value[0] == L'1';
  }();
  return on;
}

std::expected<void, std::string> execute(const wchar_t* file, const wchar_t* parameters) {
  if (recording()) return std::unexpected(std::string(kNoApp));
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = nullptr;  // the default verb
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return std::unexpected(win32::system_message(GetLastError()));
  return {};
}

// COM for the shell's extensions on this thread, released only when this
// call set it up.
class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// The "open" verb on the target itself (no parameters), on a thread of its
// own with its own apartment whatever apartment the caller lives in; the
// caller waits for the outcome.
std::expected<void, ShellOpenFailure> open_verb(const std::wstring& target) {
  std::optional<INT_PTR> result;
  try {
    std::thread([&] {
      set_current_thread_name("velkrin-shell");
      const ComApartment com;
      result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    }).join();
  } catch (const std::system_error&) {
  }
  if (!result) return std::unexpected(ShellOpenFailure{ShellOpenFailure::Kind::failed, "could not start the shell thread"});
  if (*result > 32) return {};
  if (*result == SE_ERR_ASSOCINCOMPLETE || *result == SE_ERR_NOASSOC) {
    return std::unexpected(ShellOpenFailure{ShellOpenFailure::Kind::no_app, "no application is registered"});
  }
  return std::unexpected(
      ShellOpenFailure{ShellOpenFailure::Kind::failed, "ShellExecute failed (" + std::to_string(*result) + ")"});
}

}  // namespace

std::expected<void, ShellOpenFailure> shell_open_file(const std::filesystem::path& file) {
  if (recording()) return std::unexpected(ShellOpenFailure{ShellOpenFailure::Kind::no_app, std::string(kNoApp)});
  return open_verb(file.native());
}

std::expected<void, std::string> shell_open_url(std::string_view url) {
  if (!is_web_url(url)) return std::unexpected(std::string("only web links are opened"));
  const std::wstring wide = win32::to_utf16(url);
  return execute(wide.c_str(), nullptr);
}

std::expected<void, std::string> shell_open_mail_link(std::string_view url) {
  if (!is_mail_url(url)) return std::unexpected(std::string("only mail links are opened"));
  const std::wstring wide = win32::to_utf16(url);
  return execute(wide.c_str(), nullptr);
}

std::optional<std::string> shell_application_name(const std::filesystem::path& file) {
  if (recording()) return std::nullopt;
  // The type is the last component's text after its last dot ("a.tar.gz":
  // ".gz"), in its own case; a name whose only dot leads it has none.
  const std::wstring name = file.filename().native();
  const auto dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::wstring type = name.substr(dot);
  wchar_t text[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  const HRESULT hr = AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_FRIENDLYAPPNAME, type.c_str(), nullptr, text, &length);
  if (FAILED(hr) || length < 2) return std::nullopt;
  std::wstring friendly(text, std::min<DWORD>(length - 1, MAX_PATH));
  friendly.resize(std::wcslen(friendly.c_str()));
  const auto first = friendly.find_first_not_of(L" \t\r\n");
  if (first == std::wstring::npos) return std::nullopt;
  friendly = friendly.substr(first, friendly.find_last_not_of(L" \t\r\n") - first + 1);
  return win32::to_utf8(friendly);
}

std::expected<std::optional<std::string>, EditOpenFailure> shell_open_for_edit(const std::filesystem::path& file) {
  if (recording()) return std::unexpected(EditOpenFailure{});
  // Never the file's default verb, which may run it.
  if (auto opened = open_verb(file.native()); !opened) {
    if (opened.error().kind == ShellOpenFailure::Kind::no_app) return std::unexpected(EditOpenFailure{});
    return std::unexpected(EditOpenFailure{opened.error().detail});
  }
  return shell_application_name(file);
}

void shell_mark_from_outside(const std::filesystem::path& file) {
  // The Internet zone, as a browser marks its downloads.
  static constexpr char kMark[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  const std::wstring stream = file.native() + L":Zone.Identifier";
  HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  (void)WriteFile(h, kMark, sizeof kMark - 1, &written, nullptr);
  CloseHandle(h);
}

std::expected<void, FolderOpenFailure> shell_open_folder(const std::filesystem::path& folder) {
  if (recording()) return {};
  auto opened = open_verb(folder.native());
  if (!opened && opened.error().kind == ShellOpenFailure::Kind::no_app) {
    return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::no_app, "no application opens folders"});
  }
  return opened;
}

// Waits, bounded, until the shell knows a file manager window showing FOLDER.
bool folder_window_registered(PCIDLIST_ABSOLUTE folder) {
  win32::winrt::Ref<IShellWindows> windows;
  const HRESULT made =
      CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows, windows.put_void());
  if (FAILED(made)) return false;
  const UINT size = ILGetSize(folder);
  VARIANT where;
  VariantInit(&where);
  where.vt = VT_ARRAY | VT_UI1;
  where.parray = SafeArrayCreateVector(VT_UI1, 0, size);
  bool found = false;
  if (where.parray != nullptr) {
    std::memcpy(where.parray->pvData, folder, size);
    VARIANT root;
    VariantInit(&root);
    const auto until = std::chrono::steady_clock::now() + kFolderWindowWait;
    for (;;) {
      LONG window = 0;
      win32::winrt::Ref<IDispatch> shown;
      found = windows->FindWindowSW(&where, &root, SWC_EXPLORER, &window, SWFO_NEEDDISPATCH, shown.put()) == S_OK;
      if (found || std::chrono::steady_clock::now() >= until) break;
      Sleep(50);
    }
  }
  VariantClear(&where);
  return found;
}

std::expected<void, FolderOpenFailure> shell_show_file(const std::filesystem::path& file) {
  if (recording()) return {};
  const ComApartment com;
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = SHParseDisplayName(file.c_str(), nullptr, &item, 0, nullptr);
  if (SUCCEEDED(hr)) {
    hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
    // Wine's file manager registers its new window a while after it starts,
    // and wine's call waits only a second for that: on a busy machine it
    // answers S_FALSE, the folder shown with nothing selected. Once the
    // window is registered, a second call finds it and selects the file.
    PIDLIST_ABSOLUTE folder = nullptr;
    if (hr == S_FALSE && SUCCEEDED(SHParseDisplayName(file.parent_path().c_str(), nullptr, &folder, 0, nullptr))) {
      if (folder_window_registered(folder)) hr = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
      CoTaskMemFree(folder);
    }
    CoTaskMemFree(item);
  }
  if (FAILED(hr)) {
    return std::unexpected(
        FolderOpenFailure{FolderOpenFailure::Kind::failed, win32::system_message(static_cast<DWORD>(hr))});
  }
  return {};
}

std::expected<void, std::string> shell_reveal(const std::filesystem::path& file) {
  if (auto shown = shell_show_file(file); !shown) return std::unexpected(shown.error().detail);
  return {};
}

}  // namespace velkrin::platform
