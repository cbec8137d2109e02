#pragma once
// Files that a page handed to the program (dropped on a window, or chosen in
// the browser's own file chooser where the shell has no dialogs of its own):
// the program keeps a copy in a private temporary folder only to send it.
// Each copy is owned by a lease that its outgoing item carries: the copy goes
// when the last holder lets go (the send ended: delivered, failed, or dropped
// from the queue). The folder, with whatever is left in it, goes with this
// object at the program's end (queued items are not kept across runs), or
// at the next start after an end that left no time for it.
//
// Threads: any; the folder is made on the first upload.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace velkrin::app {

// The name a page gave its file, made safe to store and send: the page's
// text is percent-decoded UTF-8 (what encodeURIComponent gives); control
// characters and those Windows refuses in names become "_", trailing dots
// and blanks go, a device name of Windows gets "_" in front, and the name is
// cut to 200 bytes on a character boundary. nullopt (refused) for a name
// that is empty, ".", "..", holds "/" or "\" (a browser's file name never
// does), is not valid UTF-8 or not validly encoded.
std::optional<std::string> upload_file_name(std::string_view from_page);

// Removes, in temp (the user's temporary folder), the copies' folders that
// a process no longer running left behind (ended from outside, crashed or
// ended at once): each folder's name holds its process's number. Folders of
// running processes, and anything else, stay. Failures are skipped. Meant
// for the start, once this program knows no other copy of it runs.
void remove_stale_uploads(const std::filesystem::path& temp);

class PageUploads {
 public:
  // max_bytes: the largest file a page may hand over.
  explicit PageUploads(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
  ~PageUploads();
  PageUploads(const PageUploads&) = delete;
  PageUploads& operator=(const PageUploads&) = delete;

  std::uint64_t max_bytes() const { return max_bytes_; }

  struct NewFile {
    std::filesystem::path path;
    platform::File file;  // open for writing, private to the user
  };
  // A new file for an upload of that (safe) name, in a folder of its own in
  // the private folder, so that equal names never meet. Fails with the
  // system's error.
  std::expected<NewFile, std::error_code> create(std::string_view name);
  // The upload arrived whole: the copy waits for its lease to be taken.
  void keep(const std::filesystem::path& path);
  // The upload did not arrive whole: the copy goes now.
  void discard(const std::filesystem::path& path);
  // The lease of a kept copy, for the item that sends it; null for any other
  // path (a path dropped from the desktop), and for a lease taken already.
  std::shared_ptr<void> take_lease(const std::filesystem::path& path);

 private:
  const std::uint64_t max_bytes_;
  std::mutex mu_;
  std::optional<std::filesystem::path> folder_;    // guarded by mu_
  std::uint64_t next_ = 0;                         // guarded by mu_
  std::set<std::filesystem::path> kept_;           // copies whose lease is not taken yet; guarded by mu_
};

}  // namespace velkrin::app
