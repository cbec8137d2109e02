#!/usr/bin/env bash
# The seam check must catch what it is there to catch and let the rest be:
# it runs over a small tree of files that break the seam in each way, and
# over files that only look alike.
set -euo pipefail

check="$(cd "$(dirname "$0")" && pwd)/check-seam.sh"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/core" "$tree/platform/standin" "$tree/bench" "$tree/host" "$tree/companion" "$tree/tests"

# Each line: a file and what it holds; every one of these is a finding.
bad=(
  'core/a.cpp|#include <unistd.h>'
  'core/b.cpp|#include <sys/socket.h>'
  'core/c.h|#  include <windows.h>'
  'core/d.cpp|#ifdef _WIN32'
  'core/e.cpp|#if defined(__linux__) && 1'
  'core/f.cpp|  const int fd = ::open(path.c_str(), 0);'
  'core/g.cpp|  auto pid = getpid();'
  'core/h.cpp|  pthread_setname_np(pthread_self(), "x");'
  'core/i.cpp|  if (::fsync(fd) != 0) return;'
  'core/j.cpp|  HANDLE h = CreateFileW(name, 0, 0, nullptr, 0, 0, nullptr);'
  'host/k.cpp|  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);'
  'host/l.cpp|#include <netinet/in.h>'
  'host/m.cpp|  ::gmtime_r(&secs, &tm);'
  'host/n.cpp|    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);'
  'host/o.cpp|  const auto name = path.filename().string();'
  'host/p.cpp|  log::warn("set aside", {{"path", moved->string()}});'
  'host/q.cpp|    if (end > start) folder /= std::filesystem::path(std::string(relative.substr(start, end)));'
  'host/r.cpp|  const auto root = std::filesystem::path{*configured};'
  'host/s.cpp|  auto a = fs::path("x") / fs::path(name);'
  'companion/t.cpp|  const std::string rel = stdfs::path(argv[i]).generic_string();'
)
# None of these is a finding.
good=(
  'core/m.cpp|#include "platform/file.h"'
  'core/n.cpp|#include <filesystem>'
  'core/o.cpp|  file.close(); reader->read(buf); stream.write(x); socket_.shutdown_both();'
  'core/p.cpp|  void close() override;'
  'core/q.cpp|  // ::open is what the stand-in calls'
  'core/r.cpp|  std::filesystem::rename(a, b, ec); std::getenv("HOME");'
  'core/s.cpp|#include "platform/process.h"'
  'platform/standin/t.cpp|#include <unistd.h>'
  'bench/u.cpp|#include <sys/socket.h>'
  'host/v.cpp|  auto p = std::filesystem::path(u8"Bilder") / std::filesystem::path("a") / std::filesystem::path(kFile);'
  'host/w.cpp|  auto p = dir ? *dir : std::filesystem::path(companion::kNotifyFile); fs::path(VELKRIN_SOURCE_DIR); fs::path();'
  'host/x.cpp|  auto t = std::filesystem::path(std::u8string(s.begin(), s.end())); os.str(); to_string(n);'
  'host/y_test.cpp|  run("b3sum " + p.string());'
  'tests/z.cpp|  emit({{"inbox", info.inbox_dir.string()}});'
  'platform/standin/aa.cpp|  if (!ec) driver = link.filename().string();'
  'host/ab.cpp|  // p.string() is not UTF-8 on Windows; nor is std::filesystem::path(text)'
  'host/ac.cpp|  auto folder = platform::path_from_utf8(text); auto my_path(other); mypath(x);'
)
for entry in "${bad[@]}" "${good[@]}"; do
  printf '%s\n' "${entry#*|}" >"$tree/${entry%%|*}"
done

out="$(bash "$check" "$tree" 2>&1)" && { echo "check passed a tree that breaks the seam"; exit 1; }
status=0
for entry in "${bad[@]}"; do
  file="${entry%%|*}"
  grep -q "^$file:" <<<"$out" || { echo "missed: $file (${entry#*|})"; status=1; }
done
for entry in "${good[@]}"; do
  file="${entry%%|*}"
  grep -q "^$file:" <<<"$out" && { echo "wrongly reported: $file (${entry#*|})"; status=1; }
done
if ((status == 0)); then echo "check-seam catches every kind of finding"; fi
exit $status
