#pragma once
// The host's send of one outgoing item to every phone with a live session,
// in parallel: a clipboard item as a clipboard push with its HTML, a text as
// a text, a file as a file transfer. Blocks the calling task until every
// phone answered or failed; never call it on a session's reader thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/outbox/outbox.h"

namespace velkrin::app {

// Delivered when at least one phone took the item, no phone when none had a
// live session (or there is no host), else the first failure.
SendOutcome send_text_to_phones(const std::shared_ptr<host::Host>& host, const OutboxItem& item);

// The transfer reason word a failure's message starts with ("word: ..."),
// out of the fixed list of reason words; none otherwise.
std::optional<std::string> reason_word_of(std::string_view message);

}  // namespace velkrin::app
