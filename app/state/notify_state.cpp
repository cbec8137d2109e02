/*
 * Maps each phone-notification status to a fixed lower-case word.
 */
#include "app/state/notify_state.h"

namespace velkrin::app {

std::string_view notify_status_name(NotifyStatus status) {
  switch (status) {
    case NotifyStatus::unsupported: return "unsupported";
    case NotifyStatus::bluetooth_off: return "bluetooth_off";
    case NotifyStatus::no_iphone: return "no_iphone";
    case NotifyStatus::searching: return "searching";
    case NotifyStatus::needs_permission: return "needs_permission";
    case NotifyStatus::connected: return "connected";
  }
  // Reached only by a value that is no enumerator, such as one from a cast.
  return "unsupported";
}

}  // namespace velkrin::app
