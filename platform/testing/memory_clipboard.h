#pragma once
// A clipboard held in memory, with the Windows clipboard's rules: one holder
// at a time (a second open fails until the holder closes), formats by
// number with names registered from 0xC000 on, a sequence number that moves
// with each emptying and each format put, an owner program, and a desktop
// that can be locked. It is the Linux stand-in's system clipboard and the
// tests' clipboard; tests play the other programs through its test calls.
#include <cstdint>
#include <map>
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

 private:
  bool held_by_me() const;  // mu_ held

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
};

}  // namespace velkrin::platform::testing
