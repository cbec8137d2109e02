/*
 * Copies each session of the edit book into a display row, then orders the rows. Path text is
 * repaired for showing only. The book is read and left unchanged.
 */
#include "companion/edit/edit_session_list.h"

#include <algorithm>

#include "companion/files/names.h"
#include "core/text/utf8.h"
#include "platform/path_text.h"

namespace velkrin::companion {

std::vector<EditSessionView> edit_session_list(const Book& book, const EditFs& fs) {
  std::vector<EditSessionView> rows;
  rows.reserve(book.sessions.size());
  for (const auto& [key, s] : book.sessions) {
    EditSessionView v;
    v.id = session_key(s.id);
    const auto file_name = platform::path_utf8(s.path.filename());
    // An empty path, for one, has no file name and takes phone_name.
    v.name = file_name.empty() ? s.phone_name : text::utf8_lossy(file_name, text::Utf8Replacement::per_byte);
    v.path = text::utf8_lossy(platform::path_utf8(s.path), text::Utf8Replacement::per_byte);
    v.peer_id = s.peer_id;
    v.peer = s.peer_name;
    v.app = s.app;
    v.opened_ms = s.opened_ms;
    v.saved_ms = s.saved_ms;
    v.synced_ms = s.synced_ms;
    v.state = std::string(edit_state_word(edit_state(s)));
    // Asks with the stored path, since the repaired text in v.path may no longer name the same
    // file.
    v.missing = !fs.path_exists(s.path);
    rows.push_back(std::move(v));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EditSessionView& a, const EditSessionView& b) { return a.opened_ms > b.opened_ms; });
  return rows;
}

}  // namespace velkrin::companion
