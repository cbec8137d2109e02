/*
 * Sorts start-up errors into those with a file the user can move away and those that are only
 * text. Both functions start from a result that holds just the error's text and return it
 * unchanged when the cause is not one they recognise. Otherwise they add the problem, the file,
 * what to move and the folder to show.
 */
#include "host/service/start_failure.h"

#include <variant>

#include "platform/user_protect.h"

namespace velkrin::host {

std::string_view start_problem_word(StartProblem problem) {
  switch (problem) {
    case StartProblem::none: return "";
    case StartProblem::trust_damaged: return "trust_damaged";
    case StartProblem::key_damaged: return "key_damaged";
    case StartProblem::key_other_user: return "key_other_user";
    case StartProblem::protect_key_missing: return "protect_key_missing";
    case StartProblem::protect_key_unusable: return "protect_key_unusable";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "";
}

StartFailure trust_store_failure(const wire::ProtocolError& error, const std::filesystem::path& trusted_json) {
  StartFailure out(error.display());
  if (error.is_io()) return out;
  out.problem = StartProblem::trust_damaged;
  out.file = trusted_json;
  out.move_away = trusted_json;
  out.folder = trusted_json.parent_path();
  return out;
}

StartFailure identity_failure(const wire::ProtocolError& error, const std::optional<std::string>& entry,
                              const keystore::ProtectedFileKeyStore* store) {
  StartFailure out(error.display());
  const auto* io = std::get_if<wire::IoErr>(&error.variant());
  // The error must come from the user protection, because the codes below have meaning only in its
  // category. Entry and store are both needed to work out the key file's path.
  if (!io || io->ec.category() != platform::user_protect_category() || !entry || !store) return out;
  auto key_file = keystore::key_file_path(store->keys_folder(), *entry);
  if (!key_file) return out;
  using E = platform::UserProtectErrc;
  switch (static_cast<E>(io->ec.value())) {
    case E::damaged:
    case E::not_a_protected_blob:
      out.problem = StartProblem::key_damaged;
      out.file = *key_file;
      break;
    case E::other_user:
      out.problem = StartProblem::key_other_user;
      out.file = *key_file;
      break;
    case E::no_user_key:
      out.problem = StartProblem::protect_key_missing;
      out.file = store->protector().key_file();
      break;
    case E::bad_key_file:
      out.problem = StartProblem::protect_key_unusable;
      out.file = store->protector().key_file();
      break;
    default: return out;
  }
  // A system that keeps the user's key itself has no file to name.
  if (out.file.empty()) {
    out.problem = StartProblem::none;
    return out;
  }
  // The whole keys folder is named for all four problems, also where file is a single key file or
  // the protection key.
  out.move_away = store->keys_folder();
  out.folder = store->keys_folder();
  return out;
}

}  // namespace velkrin::host
