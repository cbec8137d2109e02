#pragma once
// Why host start-up failed, as the user is told it: the error's text, and for
// the failures a user can mend (a damaged or missing file of the PC's own
// state) which file it is and what to move away to start afresh.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/keystore/protected_file_key_store.h"
#include "core/wire/protocol_error.h"

namespace velkrin::host {

enum class StartProblem {
  none,                  // no file the user can mend: the text says it
  trust_damaged,         // trusted.json does not read as the list of paired phones
  key_damaged,           // a key file does not open: altered or cut short
  key_other_user,        // a key file was protected for another user (or a key since replaced)
  protect_key_missing,   // the protection key is gone: no key file can be opened
  protect_key_unusable,  // the protection key file has the wrong size, type, owner or permissions, or was changed
};

// "trust_damaged", "key_damaged", ...; "" for none.
std::string_view start_problem_word(StartProblem problem);

struct StartFailure {
  StartFailure() = default;
  // A failure with no file to name.
  StartFailure(std::string error_text) : text(std::move(error_text)) {}  // NOLINT: implicit on purpose

  std::string text;  // the error's display text (log, toast)
  StartProblem problem = StartProblem::none;
  std::filesystem::path file;       // the damaged or missing file
  std::filesystem::path move_away;  // moved away, start-up begins afresh (phones pair again)
  std::filesystem::path folder;     // the folder the user is shown: the one that holds the file or the keys
};

// A trust store that did not load: trust_damaged when its text did not parse
// (an unreadable file is only its error).
StartFailure trust_store_failure(const wire::ProtocolError& error, const std::filesystem::path& trusted_json);

// Loading the identity failed with error; entry: the key-store entry whose
// read failed, if one did; store: the key store when it keeps files. Names
// the key file or the protection key when the protection refused it.
StartFailure identity_failure(const wire::ProtocolError& error, const std::optional<std::string>& entry,
                              const keystore::ProtectedFileKeyStore* store);

}  // namespace velkrin::host
