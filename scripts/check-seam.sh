#!/usr/bin/env bash
# The platform seam holds: outside platform/ no source includes an operating
# system's header, calls the system directly, or asks which system it is
# built for. Every file, socket, process and thread facility goes through
# platform/ (std::filesystem, the standard library and Boost.Asio are
# portable and allowed).
#
#   scripts/check-seam.sh [ROOT]
#
# ROOT defaults to the repository. Prints each finding as file:line: text and
# exits 1 when there is any.
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

# Linux-only tools that may keep their system calls. Each one is named here
# with the reason; nothing else is exempt.
exempt=(
  # Benchmarks run on the Linux build machine only (never cross-built):
  # they time the kernel paths themselves (socketpair, syscall counts, fork).
  "bench/"
  # libFuzzer targets build with clang on Linux only.
  "fuzz/"
  # The two-process camera test starts and kills its feed process with
  # posix_spawn/kill/waitpid; the seam has no process-spawning facility yet.
  "tests/vcam/"
  # The virtual camera module's COM face: Windows' own objects wrapping the
  # module's, built into the camera module only (never into the program).
  "camera-module/com/"
  # The asset embedder runs on the build machine while the program builds
  # and links nothing of it.
  "app/config/embed_assets_main.cpp"
)

# Headers of an operating system, not of the C or C++ standard.
os_headers='(unistd|fcntl|dirent|poll|pthread|signal|spawn|dlfcn|termios|netdb|ifaddrs|sched|syslog|pwd|grp|utime|aio|mqueue|semaphore|libgen|glob|fnmatch|wordexp|ftw|windows|winsock2?|ws2tcpip|ws2def|winbase|windef|winnt|winuser|winerror|wincrypt|dpapi|shlobj|shellapi|shlwapi|objbase|combaseapi|iphlpapi|io|direct|process|tlhelp32|psapi|mfapi|mfidl|mftransform|d3d11|dxgi)\.h'
os_header_dirs='(sys|netinet|arpa|linux|net|asm|bits|winrt|wrl)/'
include_re="^[[:space:]]*#[[:space:]]*include[[:space:]]*<(${os_headers}|${os_header_dirs}[^>]*)>"

# Asking which system this is belongs in the build's choice of sources.
os_macro_re='(_WIN32|_WIN64|__linux__|__linux|__unix__|__unix|__APPLE__|__MACH__|__MINGW32__|__MINGW64__|__CYGWIN__|__ANDROID__|__FreeBSD__)\b'
os_ifdef_re="^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif)\b.*${os_macro_re}"

# System calls. Names that are also ordinary method names count only when
# called in the global namespace (::close); the others count as any call
# that is not a member's.
qualified_calls='open|close|read|write|stat|lstat|fstat|unlink|rename|mkdir|rmdir|chmod|chown|link|symlink|readlink|truncate|dup|dup2|pipe|pipe2|socket|bind|listen|accept|connect|send|recv|sendto|recvfrom|shutdown|select|poll|kill|sleep|usleep|nanosleep|access|system|exit'
bare_calls='setenv|unsetenv|putenv|gmtime_r|localtime_r|timegm|strptime|clock_gettime|clock_getres|gettimeofday|strerror_r|getpid|getppid|getuid|geteuid|getgid|getegid|fork|vfork|execv|execve|execvp|execl|execlp|waitpid|wait4|_exit|fsync|fdatasync|pread|pwrite|preadv|pwritev|lseek|ftruncate|fstatat|openat|unlinkat|renameat|mkdirat|fchmod|fchown|utimensat|futimens|utimes|realpath|opendir|readdir|closedir|mkdtemp|mkstemp|mkfifo|popen|pclose|socketpair|accept4|sendmsg|recvmsg|setsockopt|getsockopt|getpeername|getsockname|inet_pton|inet_ntop|inet_addr|htons|htonl|ntohs|ntohl|getaddrinfo|freeaddrinfo|fcntl|ioctl|epoll_create1?|epoll_ctl|epoll_wait|eventfd|timerfd_create|mmap|munmap|mprotect|shm_open|shm_unlink|setrlimit|getrlimit|getrusage|prctl|unshare|mount|umount2?|sysconf|syscall|sched_yield|sched_setaffinity|posix_spawnp?|isatty|fileno|umask|chdir|getcwd|pthread_[a-z_]+|CreateFile[AW]?|CloseHandle|ReadFile|WriteFile|DeviceIoControl|GetLastError|SetLastError|WSAStartup|WSACleanup|WSAGetLastError|closesocket|ioctlsocket|CreateThread|SetThreadDescription|GetCurrentProcessId|GetCurrentThreadId|CreateProcess[AW]?|TerminateProcess|WaitForSingleObject|CreateFileMapping[AW]?|OpenFileMapping[AW]?|MapViewOfFile|UnmapViewOfFile|MoveFileEx[AW]?|DeleteFile[AW]?|FlushFileBuffers|SetFileInformationByHandle|GetFileInformationByHandle(Ex)?|CryptProtectData|CryptUnprotectData|SHGetKnownFolderPath|GetTempPath2?[AW]?|_wopen|_open|_close|_read|_write|_getpid|_popen|_pclose'
call_re="(^|[^A-Za-z0-9_.>:])::(${qualified_calls})[[:space:]]*\(|(^|[^A-Za-z0-9_.>])(::)?(${bare_calls})[[:space:]]*\("

# A path turned into text, or text into a path, by the narrow conversion:
# on Windows that is the ANSI code page, not UTF-8 (platform/path_text.h is
# the one way). Tests may still use it for the Linux build's command-line
# oracles; the program's own sources may not.
path_text_re='(\.|->)(generic_)?string[[:space:]]*\([[:space:]]*\)'
# A path made from anything but a literal, a named constant (kName,
# NAME) or UTF-8 code units.
path_ctor_re='(^|[^A-Za-z0-9_:])(std::filesystem::|stdfs::|fs::|filesystem::)path[[:space:]]*[({][[:space:]]*([^)}]*)'
path_ctor_ok='^((u8|u8R|R)?"|std::u8string|(([A-Za-z_][A-Za-z0-9_]*::)*k[A-Z][A-Za-z0-9_]*|[A-Z][A-Z0-9_]*)?[[:space:]]*$)'
is_test_source() {
  [[ "$1" == tests/* || "$1" == */testing/* || "$1" == *_test.cpp || "$1" == *_test.h || "$1" == *_test_util.h ]]
}

is_exempt() {
  local f="$1" e
  for e in "${exempt[@]}"; do
    [[ "$f" == "$e"* ]] && return 0
  done
  return 1
}

findings=0
report() {
  printf '%s\n' "$1"
  findings=$((findings + 1))
}

# Every source outside platform/ and the exempt tools, searched by one grep
# per kind of finding (a process per file is slow on a busy machine).
files=()
while IFS= read -r -d '' file; do
  is_exempt "${file#./}" || files+=("${file#./}")
done < <(find . \( -path ./platform -o -path ./build -o -path ./web -o -path ./.git -o -name node_modules \) -prune -o \
           -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 | sort -z)

if ((${#files[@]} > 0)); then
  while IFS= read -r hit; do
    report "$hit (operating-system header)"
  done < <(grep -nHE "$include_re" "${files[@]}" || true)
  while IFS= read -r hit; do
    report "$hit (asks which system it is)"
  done < <(grep -nHE "$os_ifdef_re" "${files[@]}" || true)
  # A hit counts only when the call is still there without the line's //
  # comment, so that prose about a call is not taken for the call.
  while IFS= read -r hit; do
    text="${hit#*:}"
    text="${text#*:}"
    [[ "${text%%//*}" =~ $call_re ]] && report "$hit (direct system call)"
  done < <(grep -nHE "$call_re" "${files[@]}" || true)
  product=()
  for file in "${files[@]}"; do
    is_test_source "$file" || product+=("$file")
  done
  if ((${#product[@]} > 0)); then
    while IFS= read -r hit; do
      text="${hit#*:}"
      text="${text#*:}"
      [[ "${text%%//*}" =~ $path_text_re ]] && report "$hit (path as narrow text: use platform/path_text.h)"
    done < <(grep -nHE "$path_text_re" "${product[@]}" || true)
    while IFS= read -r hit; do
      text="${hit#*:}"
      text="${text#*:}"
      text="${text%%//*}"
      # Every construction on the line counts, not only the first.
      while [[ "$text" =~ $path_ctor_re ]]; do
        arg="${BASH_REMATCH[3]}"
        text="${text#*"${BASH_REMATCH[0]}"}"
        if [[ ! "$arg" =~ $path_ctor_ok ]]; then
          report "$hit (path from narrow text: use platform/path_text.h)"
          break
        fi
      done
    done < <(grep -nHE "$path_ctor_re" "${product[@]}" || true)
  fi
fi

if ((findings > 0)); then
  echo "check-seam: ${findings} use(s) of the operating system or of narrow path text outside platform/" >&2
  exit 1
fi
echo "check-seam: the platform seam holds"
