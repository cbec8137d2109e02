// The adapter facility over IP Helper (GetAdaptersAddresses) and a netsh run
// for the wireless report.
#include "platform/net_adapters.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/win32/owned_handle.h"
#include "platform/win32/text.h"
#include "platform/thread_name.h"

namespace velkrin::platform {
namespace {

// Lists the machine's network interfaces and captures the wireless report that netsh prints. Both
// listing calls go through query_adapters, whose result owns the memory the system's linked list
// lives in, so they copy names and addresses out before it goes away. The report takes another
// path: a child process writes into a pipe, a second thread drains the pipe, and the calling
// thread polls the process until it ends or the limit passes. SystemNetAdapters has no fields, so
// one instance serves the whole program.
constexpr ULONG kSkipFlags = GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
constexpr ULONG kFirstBuffer = 16 * 1024;
constexpr int kMaxCalls = 3;

// The adapter list of one family. The buffer starts at 16 KiB and grows to
// the size the system asks for; three answers of "too small" in a row give up.
// The list points into the returned buffer.
struct AdapterList {
  std::vector<unsigned char> buffer;  // 8-byte aligned through its allocator's guarantee
  // The entries link to each other by absolute address. Moving the struct keeps the vector's
  // storage and so the links; a copy would still point into the buffer it was copied from.
  const IP_ADAPTER_ADDRESSES* first() const {
    return buffer.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
  }
};

std::expected<AdapterList, AdapterQueryError> query_adapters(ULONG family) {
  AdapterList list;
  ULONG size = kFirstBuffer;
  for (int call = 0; call < kMaxCalls; ++call) {
    list.buffer.assign(size, 0);
    ULONG want = size;
    const ULONG rc = GetAdaptersAddresses(family, kSkipFlags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer.data()), &want);
    if (rc == NO_ERROR) return list;
    // ERROR_NO_DATA ends here as well: a system with no matching addresses yields an error, not an
    // empty list.
    if (rc != ERROR_BUFFER_OVERFLOW) return std::unexpected(AdapterQueryError{AdapterQueryError::Kind::failed, rc});
    // The next try must be larger even if the system names no larger size: 16384 then becomes
    // 32768.
    size = want > size ? want : size * 2;
  }
  return std::unexpected(AdapterQueryError{AdapterQueryError::Kind::buffer_too_small, ERROR_BUFFER_OVERFLOW});
}

class SystemNetAdapters final : public NetAdapters {
 public:
  // Gives one entry per address, so an interface with one IPv4 and two IPv6 addresses appears
  // three times under the same name. Interfaces that are not up are left out.
  std::expected<std::vector<InterfaceAddress>, std::error_code> interface_addresses() const override {
    auto list = query_adapters(AF_UNSPEC);
    if (!list) {
      const std::uint32_t rc = list.error().rc;
      return std::unexpected(std::error_code(static_cast<int>(rc), std::system_category()));
    }
    std::vector<InterfaceAddress> out;
    for (const IP_ADAPTER_ADDRESSES* a = list->first(); a != nullptr; a = a->Next) {
      if (a->OperStatus != IfOperStatusUp) continue;
      const std::string name = win32::to_utf8(a->FriendlyName != nullptr ? a->FriendlyName : L"");
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa == nullptr) continue;
        if (sa->sa_family == AF_INET) {
          Ipv4Address v4;
          std::memcpy(v4.octets.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
          out.push_back({name, v4});
        } else if (sa->sa_family == AF_INET6) {
          Ipv6Address v6;
          std::memcpy(v6.octets.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
          out.push_back({name, v6});
        }
      }
    }
    return out;
  }

  // Unlike interface_addresses, this keeps adapters that are down, and hands the query's error on
  // with its kind.
  std::expected<std::vector<AdapterInfo>, AdapterQueryError> adapters() const override {
    auto list = query_adapters(AF_INET);
    if (!list) return std::unexpected(list.error());
    std::vector<AdapterInfo> out;
    for (const IP_ADAPTER_ADDRESSES* a = list->first(); a != nullptr; a = a->Next) {
      AdapterInfo info;
      info.friendly_name = win32::to_utf8(a->FriendlyName != nullptr ? a->FriendlyName : L"");
      info.description = win32::to_utf8(a->Description != nullptr ? a->Description : L"");
      info.if_type = a->IfType;
      out.push_back(std::move(info));
    }
    return out;
  }

  std::expected<std::string, WlanReportFailure> wlan_report(std::chrono::milliseconds limit) const override;
};

using Handle = win32::OwnedHandle;

// Shared with the reader thread, which a time-out leaves to end by itself
// (it does when the terminated command's end of the pipe closes).
struct PipeReader {
  Handle read_end;
  std::string bytes;
  // Written by the reader thread without a lock, like bytes; wlan_report looks at both only after
  // the join.
  bool failed = false;
  void run() {
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(read_end.h, buf, sizeof buf, &n, nullptr)) {
        failed = GetLastError() != ERROR_BROKEN_PIPE;
        return;
      }
      if (n == 0) return;
      bytes.append(buf, n);
    }
  }
};

std::expected<std::string, WlanReportFailure> SystemNetAdapters::wlan_report(std::chrono::milliseconds limit) const {
  // The command from the system folder, never from the current folder.
  wchar_t system_dir[MAX_PATH] = {};
  const UINT dir_len = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (dir_len == 0 || dir_len >= MAX_PATH) return std::unexpected(WlanReportFailure::start_failed);
  const std::wstring program = std::wstring(system_dir, dir_len) + L"\\netsh.exe";
  std::wstring command = L"\"" + program + L"\" wlan show interfaces";

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  auto reader = std::make_shared<PipeReader>();
  Handle write_end;
  if (!CreatePipe(&reader->read_end.h, &write_end.h, &inherit, 0)) return std::unexpected(WlanReportFailure::start_failed);
  if (!SetHandleInformation(reader->read_end.h, HANDLE_FLAG_INHERIT, 0)) {
    return std::unexpected(WlanReportFailure::start_failed);
  }
  Handle null_out(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (null_out.h == INVALID_HANDLE_VALUE) return std::unexpected(WlanReportFailure::start_failed);

  // Only these handles reach the command: the program's sockets and files
  // stay its own.
  std::vector<HANDLE> inherited = {write_end.h, null_out.h};
  const HANDLE stdin_handle = GetStdHandle(STD_INPUT_HANDLE);
  DWORD stdin_flags = 0;
  // A handle in the list that is not inheritable would make CreateProcessW fail, so standard input
  // joins only when its flag is set.
  if (stdin_handle != nullptr && stdin_handle != INVALID_HANDLE_VALUE &&
      GetHandleInformation(stdin_handle, &stdin_flags) && (stdin_flags & HANDLE_FLAG_INHERIT) != 0) {
    inherited.push_back(stdin_handle);
  }

  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buffer(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return std::unexpected(WlanReportFailure::start_failed);
  }
  // Declared after attr_buffer, so the list is deleted before its memory is freed.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  // The list keeps a pointer to the handles, not a copy, so inherited must stay alive and
  // unchanged until the process has been created.
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return std::unexpected(WlanReportFailure::start_failed);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdin_handle;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = null_out.h;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // Handle inheritance has to be on for the handle list to work, and the command line is passed as
  // a writable buffer because CreateProcessW may modify it.
  const BOOL started = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  // The command holds its own copies now; ours would keep the pipe open.
  write_end.reset();
  null_out.reset();
  if (!started) return std::unexpected(WlanReportFailure::start_failed);
  Handle process(pi.hProcess);
  Handle thread(pi.hThread);

  // Reading must run during the wait: a command that fills the pipe blocks until someone drains it
  // and would never end. The lambda's own shared_ptr keeps the reader alive after a time-out
  // returns.
  std::thread reading([reader] {
    set_current_thread_name("netsh-read");
    reader->run();
  });

  constexpr DWORD kPollMs = 50;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    // The process is checked before the clock, so a command that has already ended counts as ended
    // even with a limit of zero. With 5000 ms there are at most about 100 sleeps of 50 ms.
    const DWORD w = WaitForSingleObject(process.h, 0);
    if (w == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (w != WAIT_TIMEOUT) break;  // cannot watch it: treated as overrun
    if (std::chrono::steady_clock::now() >= deadline) break;
    Sleep(kPollMs);
  }
  if (!ended) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
    reading.detach();
    return std::unexpected(WlanReportFailure::timeout);
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(process.h, &exit_code);  // read as the command's end; its value says nothing here
  // The join comes before the results are used: the process may have ended with output still in
  // the pipe.
  reading.join();
  if (reader->failed) return std::unexpected(WlanReportFailure::start_failed);
  return std::move(reader->bytes);
}

}  // namespace

const NetAdapters& system_net_adapters() {
  // Never destroyed: detached threads (the links watcher) may still ask at exit.
  static const auto* const adapters = new SystemNetAdapters();
  return *adapters;
}

}  // namespace velkrin::platform
