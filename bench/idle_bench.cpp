// How often the idle program wakes up: the real program (the release build's
// app/velkrin) started in its loopback test mode, in the tray, in a private
// home with no phone, watched for a while once its host listens. Every
// thread's context switches are read from /proc/<pid>/task/<tid>/status at
// the start and the end of the watch; a voluntary switch is one wake-up of a
// thread that slept. Prints the wake-ups a second of each thread that woke
// (the main thread, named threads by name, unnamed ones by their id), the
// total, and the resident memory and thread count at the end. Reports; never
// fails.
//
//   idle_bench [--seconds N] [--program PATH]
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int seconds = 60;
  fs::path program;
};

Options parse(int argc, char** argv) {
  Options o;
  std::error_code ec;
  o.program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "app" / "velkrin";
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--seconds") o.seconds = std::max(1, std::atoi(argv[++i]));
    else if (k == "--program") o.program = argv[++i];
  }
  return o;
}

struct ThreadSample {
  std::string name;
  long long voluntary = 0;
  long long involuntary = 0;
};

// The value of "Key:" in a /proc status text, or -1.
long long status_number(const std::string& text, const std::string& key) {
  const auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size() + 2);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return "\n" + s.str();
}

std::map<int, ThreadSample> sample(pid_t pid) {
  std::map<int, ThreadSample> out;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    const std::string status = read_text(e.path() / "status");
    std::string name = read_text(e.path() / "comm").substr(1);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    const long long v = status_number(status, "voluntary_ctxt_switches");
    if (v < 0) continue;  // gone between the listing and the read
    out[tid] = {name, v, status_number(status, "nonvoluntary_ctxt_switches")};
  }
  return out;
}

std::string log_text(const fs::path& data) {
  std::time_t now = std::time(nullptr);
  std::tm day{};
  gmtime_r(&now, &day);
  char name[64];
  std::strftime(name, sizeof name, "velkrin.log.%Y-%m-%d", &day);
  return read_text(data / "app.velkrin.companion" / "logs" / name);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!fs::exists(o.program)) {
    std::printf("no program at %s (build the release preset)\n", o.program.c_str());
    return 0;
  }
  char tmpl[] = "/tmp/vkidle-XXXXXX";  // short: the single-instance socket lives here
  if (::mkdtemp(tmpl) == nullptr) {
    std::printf("no temporary folder\n");
    return 0;
  }
  const fs::path root = tmpl;
  for (const char* d : {"home", "config", "data", "tmp", "run"}) fs::create_directories(root / d);
  ::chmod((root / "run").c_str(), 0700);

  std::vector<std::string> env = {
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + (root / "home").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "TMPDIR=" + (root / "tmp").string(),
      "VELKRIN_LOG=info",
      // Sessions and HTTPS on 127.0.0.1 only, no discovery and no mDNS.
      "VELKRIN_TEST_LOOPBACK=0",
      "VELKRIN_PORT=0",
      "COMPUTERNAME=Idle bench PC",
      // Nothing is opened on this machine.
      "VELKRIN_SHELL_RECORD=1",
  };
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = o.program.string(), arg1 = "--minimized";
  char* args[] = {arg0.data(), arg1.data(), nullptr};

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args, envp.data());
    ::_exit(127);
  }
  if (pid < 0) {
    std::printf("cannot start the program\n");
    return 0;
  }

  bool listening = false;
  for (const auto until = Clock::now() + 120s; Clock::now() < until;) {
    if (log_text(root / "data").find("velkrin host listening") != std::string::npos) {
      listening = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!listening) {
    std::printf("the program did not start listening\n");
  } else {
    // Start-up's own work settles first.
    std::this_thread::sleep_for(3s);
    const auto before = sample(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    const auto after = sample(pid);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();

    struct Row {
      std::string who;
      double wakeups;
      double involuntary;
    };
    std::vector<Row> rows;
    double total = 0, total_involuntary = 0;
    for (const auto& [tid, a] : after) {
      const auto b = before.find(tid);
      const long long v = a.voluntary - (b == before.end() ? 0 : b->second.voluntary);
      const long long n = a.involuntary - (b == before.end() ? 0 : b->second.involuntary);
      total += static_cast<double>(v) / s;
      total_involuntary += static_cast<double>(n) / s;
      if (v + n == 0) continue;
      std::string who = tid == pid ? "main thread" : a.name;
      if (tid != pid && a.name == after.at(pid).name) who = "unnamed thread " + std::to_string(tid);
      rows.push_back({who, static_cast<double>(v) / s, static_cast<double>(n) / s});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.wakeups > y.wakeups; });
    const std::string st = read_text("/proc/" + std::to_string(pid) + "/status");
    std::printf("idle program, no phone, %.0f s: wake-ups a second by thread (voluntary context switches)\n", s);
    for (const auto& r : rows) std::printf("  %-28s %7.2f  (preempted %.2f)\n", r.who.c_str(), r.wakeups, r.involuntary);
    std::printf("wakeups_per_s %.2f  (preempted %.2f)\n", total, total_involuntary);
    std::printf("threads %zu  VmRSS_MiB %.1f\n", after.size(),
                static_cast<double>(status_number(st, "VmRSS")) / 1024.0);
  }

  // The program quits in order on SIGTERM; one that hangs is ended.
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (const auto until = Clock::now() + 30s; Clock::now() < until;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
