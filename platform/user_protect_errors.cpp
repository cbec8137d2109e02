// The user_protect error category, shared by every implementation.
#include <string>

#include "platform/user_protect.h"

namespace velkrin::platform {
namespace {

class ProtectCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "user_protect"; }
  std::string message(int ev) const override {
    // The int is cast back to the enum without a range check. A value outside the listed codes
    // matches no case and gets the text after the switch.
    switch (static_cast<UserProtectErrc>(ev)) {
      case UserProtectErrc::no_key_folder: return "no folder for the user's protection key";
      case UserProtectErrc::not_a_protected_blob: return "the data is not a protected blob";
      case UserProtectErrc::other_user: return "the data was protected for another user";
      case UserProtectErrc::damaged: return "the protected data is damaged or the entropy differs";
      case UserProtectErrc::bad_key_file: return "the user's protection key file is unusable";
      case UserProtectErrc::crypto_failure: return "the cipher failed";
      case UserProtectErrc::no_user_key: return "the user's protection key is missing";
    }
    return "unknown user_protect error";
  }
};

}  // namespace

const std::error_category& user_protect_category() noexcept {
  // Categories compare by address, so each code must refer to this one object. It is built on the
  // first call, and the language makes that thread-safe.
  static const ProtectCategory category;
  return category;
}

// std::error_code keeps the int and a pointer to the category, so the category must outlive the
// codes.
std::error_code make_error_code(UserProtectErrc e) noexcept { return {static_cast<int>(e), user_protect_category()}; }

}  // namespace velkrin::platform
