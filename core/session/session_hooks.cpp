#include "core/session/session_hooks.h"

namespace velkrin::session {

CapsInputs effective_caps(const SessionHooks& hooks) {
  CapsInputs in = hooks.caps;
  in.edit_handler = in.edit_handler || static_cast<bool>(hooks.edit_handler);
  in.browse_handler = in.browse_handler || static_cast<bool>(hooks.browse_handler);
  in.capture_handler = in.capture_handler || static_cast<bool>(hooks.capture_handler);
  in.print_handler = in.print_handler || static_cast<bool>(hooks.print_handler);
  in.stream_handler = in.stream_handler || static_cast<bool>(hooks.stream_handler);
  in.open_handler = in.open_handler || static_cast<bool>(hooks.open_handler);
  return in;
}

}  // namespace velkrin::session
