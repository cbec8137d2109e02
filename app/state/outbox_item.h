#pragma once
// One item waiting to go to the phones: a text, the clipboard (text with
// optional HTML) or a file.
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velkrin::app {

struct OutboxText {
  std::string text;
  bool operator==(const OutboxText&) const = default;
};
struct OutboxClipboard {
  std::string text;
  std::optional<std::string> html;
  bool operator==(const OutboxClipboard&) const = default;
};
struct OutboxFile {
  std::string path;
  // A copy the program made only to send it (a note as a file): removed once
  // a phone took it. Kept while it waits or can be retried.
  bool remove_after_delivery = false;
  // Held for as long as the item lives: a copy kept only for this send (a
  // file a page handed over) goes when the last holder lets go, whether the
  // send was delivered, failed or dropped from the queue.
  std::shared_ptr<void> lease = nullptr;
  bool operator==(const OutboxFile&) const = default;
};

using OutboxItem = std::variant<OutboxText, OutboxClipboard, OutboxFile>;

}  // namespace velkrin::app
