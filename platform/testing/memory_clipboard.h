#pragma once
// A clipboard held in memory, with the Windows clipboard's rules: one holder
// at a time (a second open fails until the holder closes), formats by
// number with names registered from 0xC000 on, a sequence number that moves
// with each emptying and each format put, an owner program, and a desktop
// that can be locked. It is the Linux stand-in's system clipboard and the
// tests' clipboard; tests play the other programs through its test calls.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clipboard.h"

namespace velkrin::platform::testing {

inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";

class MemoryClipboard final : public Clipboard {
 public:
  bool open() override;
  void close() override;
  bool empty() override;
  bool set_data(std::uint32_t format, std::span<const std::uint8_t> bytes) override;
  std::optional<std::vector<std::uint8_t>> data(std::uint32_t format, std::size_t max_size) override;
  bool available(std::uint32_t format) override;
  int format_count() override;
  std::uint32_t register_format(std::string_view name) override;
  std::uint32_t sequence_number() override;
  // Every change wakes the waits at once.
  bool tells_changes() const override { return true; }
  std::uint32_t wait_for_change(std::uint32_t seen, std::chrono::milliseconds at_most, std::stop_token stop) override;
  std::optional<std::string> owner_program_path() override;
  bool input_desktop_available() override;
  // The Windows marks, or the Linux password managers' hint: the format
  // kPasswordManagerHint holding "secret".
  bool marked_private() override;

  std::expected<std::string, std::string> read_text() override;
  std::expected<ClipboardImage, std::string> read_image() override;
  std::expected<void, std::string> write_text(std::string_view text) override;
  std::expected<void, std::string> write_html(std::span<const std::uint8_t> cf_html_block,
                                              std::string_view alt_text) override;

  // Test calls: another program's copy (the clipboard emptied, then each
  // format put, the owner recorded); any thread, the clipboard not held.
  void copy(std::string_view owner_path, const std::map<std::uint32_t, std::vector<std::uint8_t>>& formats);
  void copy_text(std::string_view owner_path, std::string_view text);
  // Another program holds the clipboard open until release_hold.
  void hold();
  void release_hold();
  void set_locked(bool locked);
  // Writes and reads fail from now on (a set block, a register call).
  void fail_set_data(bool fail);
  void fail_register(bool fail);
  // The formats now on the clipboard.
  std::map<std::uint32_t, std::vector<std::uint8_t>> formats() const;
  // How many opens were tried, successful or not.
  int open_attempts() const;
  // How many times the sequence number was read.
  int sequence_reads() const;
  // How many threads are in wait_for_change now; and how many of them wait
  // past the sequence number now (each has looked at what the clipboard
  // holds and waits for the next change).
  int change_waiters() const;
  int settled_waiters() const;

 private:
  bool held_by_me() const;  // mu_ held
  void changed();           // mu_ held: the sequence number moved

  mutable std::mutex mu_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> formats_;  // guarded by mu_
  std::map<std::string, std::uint32_t, std::less<>> names_;
  std::optional<std::thread::id> holder_;
  bool held_by_other_ = false;
  bool locked_ = false;
  bool fail_set_ = false;
  bool fail_register_ = false;
  std::uint32_t sequence_ = 1;
  std::optional<std::string> owner_;
  int open_attempts_ = 0;
  int sequence_reads_ = 0;
  std::multiset<std::uint32_t> waiting_past_;  // guarded by mu_: the seen number of each waiter
  std::condition_variable_any change_;  // with mu_
};

}  // namespace velkrin::platform::testing
