#pragma once
// The list of edit sessions the user interface shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "companion/edit/edit_book.h"
#include "companion/edit/edit_fs.h"

namespace velkrin::companion {

struct EditSessionView {
  std::string id;       // the session key
  std::string name;     // file name of the PC path, else the phone's name for the session
  std::string path;     // the PC path as text (ill-formed parts replaced)
  std::string peer_id;
  std::string peer;     // the phone's name
  std::optional<std::string> app;
  std::uint64_t opened_ms = 0;
  std::optional<std::uint64_t> saved_ms;
  std::optional<std::uint64_t> synced_ms;
  std::string state;    // "open", "waiting" or "sending"
  bool missing = false;  // no regular file at the PC path
  bool operator==(const EditSessionView&) const = default;
};

// One row per session, newest opened first (ties keep the book's order);
// path_exists is asked once per row.
std::vector<EditSessionView> edit_session_list(const Book& book, const EditFs& fs);

}  // namespace velkrin::companion
