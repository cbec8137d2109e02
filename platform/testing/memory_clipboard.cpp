/*
 * Models a system clipboard in memory, with one mutex guarding its contents, holder, owner and
 * sequence number. The low-level calls follow an order: open() makes the calling thread the
 * holder, empty(), set_data() and data() work only for that thread, and close() lets go. The text,
 * image and HTML calls run that whole order themselves. Each change moves the sequence number and
 * wakes the threads in wait_for_change. Test calls such as copy() and hold() play another program
 * and do not need the clipboard opened.
 */
#include "platform/testing/memory_clipboard.h"

namespace velkrin::platform::testing {

namespace {
constexpr std::uint32_t kFirstRegistered = 0xC000;
// The shell's own access retries a busy clipboard briefly, as Windows'
// clipboard wrappers do.
constexpr int kShellOpenAttempts = 5;
}  // namespace

// With no holder the optional is empty and compares unequal to any thread id, so the answer is
// false.
bool MemoryClipboard::held_by_me() const { return holder_ == std::this_thread::get_id(); }

void MemoryClipboard::changed() { change_.notify_all(); }

bool MemoryClipboard::open() {
  std::lock_guard lock(mu_);
  ++open_attempts_;
  // A thread that already holds the clipboard is refused too; opens do not nest. The attempt has
  // been counted by then.
  if (held_by_other_ || holder_) return false;
  holder_ = std::this_thread::get_id();
  return true;
}

void MemoryClipboard::close() {
  std::lock_guard lock(mu_);
  // A close from a thread that is not the holder changes nothing, so it cannot end another
  // thread's hold.
  if (held_by_me()) holder_.reset();
}

bool MemoryClipboard::empty() {
  std::lock_guard lock(mu_);
  if (!held_by_me()) return false;
  formats_.clear();
  // Emptying is what makes this program the owner, before any format is put.
  owner_ = "velkrin";
  ++sequence_;
  changed();
  return true;
}

bool MemoryClipboard::set_data(std::uint32_t format, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Format 0 is what register_format returns on failure, so a block under a failed registration is
  // refused.
  if (!held_by_me() || fail_set_ || format == 0) return false;
  formats_[format].assign(bytes.begin(), bytes.end());
  ++sequence_;
  changed();
  return true;
}

std::optional<std::vector<std::uint8_t>> MemoryClipboard::data(std::uint32_t format, std::size_t max_size) {
  std::lock_guard lock(mu_);
  if (!held_by_me()) return std::nullopt;
  const auto it = formats_.find(format);
  // An empty block reads like a missing one, and a block over max_size is refused whole, not cut
  // short.
  if (it == formats_.end() || it->second.empty() || it->second.size() > max_size) return std::nullopt;
  return it->second;
}

bool MemoryClipboard::available(std::uint32_t format) {
  std::lock_guard lock(mu_);
  return formats_.contains(format);
}

int MemoryClipboard::format_count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(formats_.size());
}

std::uint32_t MemoryClipboard::register_format(std::string_view name) {
  std::lock_guard lock(mu_);
  if (fail_register_ || name.empty()) return 0;
  // A name keeps its number for the object's life. Names are never removed, so the count gives the
  // next free number: the first name gets 0xC000, the second 0xC001.
  if (const auto it = names_.find(name); it != names_.end()) return it->second;
  const auto id = kFirstRegistered + static_cast<std::uint32_t>(names_.size());
  names_.emplace(std::string(name), id);
  return id;
}

std::uint32_t MemoryClipboard::sequence_number() {
  std::lock_guard lock(mu_);
  ++sequence_reads_;
  return sequence_;
}

std::uint32_t MemoryClipboard::wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most,
                                               std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Registering, testing the number and going to sleep happen under mu_, which the wait releases
  // only while it sleeps, so no change can slip in between unnoticed. The iterator is kept so that
  // erasing drops this waiter's entry alone when several wait past the same number.
  const auto waiting = waiting_past_.insert(seen);
  // The test also ends the wait at once if the number has already moved. On a timeout or a stop
  // the current number is returned, which may still equal seen.
  change_.wait_for(lock, stop, at_most, [&] { return sequence_ != seen; });
  waiting_past_.erase(waiting);
  ++sequence_reads_;
  return sequence_;
}

int MemoryClipboard::change_waiters() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiting_past_.size());
}

int MemoryClipboard::settled_waiters() const {
  std::lock_guard lock(mu_);
  // A waiter that saw 1 counts while the number is 1. After a one-format copy the number is 3, and
  // that waiter no longer counts until it waits again with 3.
  return static_cast<int>(waiting_past_.count(sequence_));
}

std::optional<std::string> MemoryClipboard::owner_program_path() {
  std::lock_guard lock(mu_);
  return owner_;
}

bool MemoryClipboard::input_desktop_available() {
  std::lock_guard lock(mu_);
  return !locked_;
}

bool MemoryClipboard::marked_private() {
  // The caller must hold the clipboard, since data() gives nothing otherwise. mu_ is not taken
  // here: the calls below lock it themselves, and it is not recursive.
  if (has_windows_private_marks(*this)) return true;
  // Linux password managers mark a secret with the type
  // "x-kde-passwordManagerHint" holding "secret".
  constexpr std::string_view kSecret = "secret";
  // The size limit of 6 already rules out "secrets" with its 7 bytes; "public" fits and fails the
  // comparison.
  const auto hint = data(register_format(kPasswordManagerHint), kSecret.size());
  return hint && std::string_view(reinterpret_cast<const char*>(hint->data()), hint->size()) == kSecret;
}

namespace {
// Opens with the shell's retries; the busy text otherwise.
std::expected<void, std::string> shell_open(MemoryClipboard& c) {
  // The attempts follow each other without a pause, and each one adds to open_attempts_.
  for (int i = 0; i < kShellOpenAttempts; ++i) {
    if (c.open()) return {};
  }
  return std::unexpected(std::string("the clipboard is in use by another program"));
}
}  // namespace

std::expected<std::string, std::string> MemoryClipboard::read_text() {
  if (auto opened = shell_open(*this); !opened) return std::unexpected(opened.error());
  const auto block = data(kClipText, SIZE_MAX);
  // data() returned a copy, so the clipboard can be let go before the text is converted.
  close();
  if (!block) return std::unexpected(std::string("the clipboard holds no text"));
  return clipboard_text_of(*block);
}

std::expected<ClipboardImage, std::string> MemoryClipboard::read_image() {
  if (auto opened = shell_open(*this); !opened) return std::unexpected(opened.error());
  // The V5 form is preferred and the older one is the fallback. Decoding waits until after
  // close(), so other threads are not kept out meanwhile.
  auto block = data(kClipDibV5, SIZE_MAX);
  if (!block) block = data(kClipDib, SIZE_MAX);
  close();
  if (!block) return std::unexpected(std::string("the clipboard holds no image"));
  auto image = dib_to_rgba(*block);
  if (!image) return std::unexpected(std::string("the clipboard image cannot be read"));
  return std::move(*image);
}

std::expected<void, std::string> MemoryClipboard::write_text(std::string_view text) {
  if (auto opened = shell_open(*this); !opened) return opened;
  // Emptying comes first because it drops the old formats and sets the owner. If set_data then
  // fails, the old content is already gone; close() runs either way.
  const bool ok = empty() && set_data(kClipText, clipboard_text_bytes(text));
  close();
  if (!ok) return std::unexpected(std::string("the text could not be put on the clipboard"));
  return {};
}

std::expected<void, std::string> MemoryClipboard::write_html(std::span<const std::uint8_t> cf_html_block,
                                                             std::string_view alt_text) {
  // Registering needs no hold, so it is done before the clipboard is opened.
  const auto html_format = register_format("HTML Format");
  if (auto opened = shell_open(*this); !opened) return opened;
  const bool ok = empty() && set_data(kClipText, clipboard_text_bytes(alt_text)) &&
                  set_data(html_format, cf_html_block);
  close();
  if (!ok) return std::unexpected(std::string("the HTML could not be put on the clipboard"));
  return {};
}

void MemoryClipboard::copy(std::string_view owner_path,
                           const std::map<std::uint32_t, std::vector<std::uint8_t>>& formats) {
  std::lock_guard lock(mu_);
  formats_ = formats;
  owner_ = std::string(owner_path);
  // Moves as far as one emptying and one put per format would: two formats add 3. All of it
  // happens under one lock, so a waiter never sees a half-made copy.
  sequence_ += 1 + static_cast<std::uint32_t>(formats.size());
  changed();
}

void MemoryClipboard::copy_text(std::string_view owner_path, std::string_view text) {
  copy(owner_path, {{kClipText, clipboard_text_bytes(text)}});
}

void MemoryClipboard::hold() {
  std::lock_guard lock(mu_);
  // Kept apart from holder_, since the pretended program has no thread here; open() checks both.
  held_by_other_ = true;
}

void MemoryClipboard::release_hold() {
  std::lock_guard lock(mu_);
  held_by_other_ = false;
}

void MemoryClipboard::set_locked(bool locked) {
  std::lock_guard lock(mu_);
  // Changes only what input_desktop_available() answers; open() does not look at it.
  locked_ = locked;
}

void MemoryClipboard::fail_set_data(bool fail) {
  std::lock_guard lock(mu_);
  fail_set_ = fail;
}

void MemoryClipboard::fail_register(bool fail) {
  std::lock_guard lock(mu_);
  fail_register_ = fail;
}

std::map<std::uint32_t, std::vector<std::uint8_t>> MemoryClipboard::formats() const {
  std::lock_guard lock(mu_);
  return formats_;
}

int MemoryClipboard::open_attempts() const {
  std::lock_guard lock(mu_);
  return open_attempts_;
}

int MemoryClipboard::sequence_reads() const {
  std::lock_guard lock(mu_);
  // Counts finished waits as well as calls to sequence_number().
  return sequence_reads_;
}

}  // namespace velkrin::platform::testing
