/*
 * Turns a page's file name into one fit for storing, and keeps uploaded copies until their send is
 * over. A new copy is created and written by the caller, then either kept or discarded; a kept
 * path can be exchanged once for a lease, whose destructor deletes the copy. The shared folder,
 * the counter and the set of kept paths are touched under one mutex, while the work on single
 * copies happens outside it. A separate sweep removes folders whose process has ended.
 */
#include "app/state/page_uploads.h"

#include <array>
#include <cctype>

#include "core/log/log.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"
#include "platform/private_folder.h"
#include "platform/process.h"

namespace velkrin::app {

namespace {

namespace fs = std::filesystem;

// Counted in bytes, not characters: 150 times "é" is 300 bytes and is cut to 100 characters.
constexpr std::size_t kMaxNameBytes = 200;
// Followed by the process's number, "-" and the system's random part.
constexpr std::string_view kFolderPrefix = "velkrin-drop-";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nullopt for a "%" without two hex digits after it. "%C3" becomes 12 * 16 + 3 = 195, a
// single byte, so the result may not be valid UTF-8 and the caller has to check it.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Names Windows keeps for devices, whatever follows a dot.
bool is_device_name(std::string_view name) {
  // "con .txt" is cut to "con ", then to "con", and matches as "CON".
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> kPlain{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto d : kPlain) {
    if (stem == d) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) log::warn("dropped copy not removed", {{"error", ec.message()}});
}

// Removes a copy and the folder that held it alone.
struct Lease {
  explicit Lease(fs::path p) : path(std::move(p)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  fs::path path;
  ~Lease() {
    // The file goes first, as its folder can be removed only once empty. A file that is already
    // gone is no error to fs::remove, so nothing is logged for it.
    remove_quietly(path);
    std::error_code ec;
    fs::remove(path.parent_path(), ec);  // only when empty
  }
};

}  // namespace

std::optional<std::string> upload_file_name(std::string_view from_page) {
  auto decoded = percent_decoded(from_page);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  std::string name = std::move(*decoded);
  // Checked after decoding, because "..%2Fx" shows its slash only then.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
    return std::nullopt;
  }
  for (auto& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view("<>:\"|?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // A name of blanks and dots alone, such as "%20.", ends here.
  if (name.empty()) return std::nullopt;
  // Put in before the cut, so that the 200 bytes include the "_". The cut can leave a dot or blank
  // at the end, hence the second trimming.
  if (is_device_name(name)) name.insert(0, "_");
  name = text::cut_utf8(name, kMaxNameBytes);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

void remove_stale_uploads(const fs::path& temp) {
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_utf8(it->path().filename());
    if (!name.starts_with(kFolderPrefix)) continue;
    // "<digits>-": a folder of this form; older names carry no number and stay.
    const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
    // For "4242-a1B2c3" this is 4, the place of the first character that is no digit. 0 means
    // there is no number, npos that nothing follows it. At most 19 digits are accepted, which
    // always fit 64 bits, so std::stoull cannot throw.
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || digits > 19 || rest[digits] != '-') continue;
    const std::uint64_t pid = std::stoull(std::string(rest.substr(0, digits)));
    std::error_code kind;
    // is_directory follows links, so a link to a folder is told apart by the second test and left
    // alone.
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    if (platform::process_is_running(pid)) continue;
    std::error_code gone;
    const auto removed = fs::remove_all(it->path(), gone);
    if (gone) {
      log::warn("dropped copies left by an earlier run not removed",
                {{"folder", platform::path_utf8(it->path())}, {"error", gone.message()}});
    } else {
      log::info("dropped copies left by an earlier run removed",
                {{"folder", platform::path_utf8(it->path())}, {"entries", removed}});
    }
  }
}

PageUploads::~PageUploads() {
  std::lock_guard lock(mu_);
  if (!folder_) return;
  std::error_code ec;
  fs::remove_all(*folder_, ec);
}

std::expected<PageUploads::NewFile, std::error_code> PageUploads::create(std::string_view name) {
  fs::path folder;
  {
    std::lock_guard lock(mu_);
    // Set only on success, so a later upload tries again after a failure.
    if (!folder_) {
      auto made = platform::create_private_temp_folder(std::string(kFolderPrefix) +
                                                       std::to_string(platform::current_process_id()) + "-");
      if (!made) return std::unexpected(made.error());
      folder_ = *made;
    }
    // Numbered under the lock, so that two threads never share a subfolder: the first copy is at
    // "1/a.txt", the next at "2/a.txt".
    folder = *folder_ / std::to_string(++next_);
  }
  auto& files = platform::real_file_system();
  if (auto made = files.create_folder(folder); !made) return std::unexpected(made.error());
  NewFile out{folder / platform::path_from_utf8(name), {}};
  auto opened = files.create_private(out.path);
  if (!opened) {
    // The subfolder is still empty here, so a plain remove is enough.
    std::error_code ec;
    fs::remove(folder, ec);
    return std::unexpected(opened.error());
  }
  out.file = std::move(*opened);
  return out;
}

void PageUploads::keep(const fs::path& path) {
  std::lock_guard lock(mu_);
  kept_.insert(path);
}

void PageUploads::discard(const fs::path& path) {
  // The lease is destroyed on return, which removes the copy and its subfolder.
  const Lease gone(path);
}

std::shared_ptr<void> PageUploads::take_lease(const fs::path& path) {
  {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(path);
    if (it == kept_.end()) return nullptr;
    // Erased under the lock, so that of two callers with the same path just one gets the lease; a
    // second one would delete the copy too early.
    kept_.erase(it);
  }
  return std::make_shared<Lease>(path);
}

}  // namespace velkrin::app
