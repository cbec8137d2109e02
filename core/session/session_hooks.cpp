/*
 * Works on a copy of the host's capability inputs and raises the flag of each of six extension
 * families that has a handler.
 */
#include "core/session/session_hooks.h"

namespace velkrin::session {

CapsInputs effective_caps(const SessionHooks& hooks) {
  CapsInputs in = hooks.caps;
  using F = families::ExtensionFamily;
  const auto& h = hooks.handlers;
  // The OR only raises: a flag the host set itself stays true with an empty handler.
  in.edit_handler = in.edit_handler || static_cast<bool>(h.at<F::Edit>());
  in.browse_handler = in.browse_handler || static_cast<bool>(h.at<F::Browse>());
  in.capture_handler = in.capture_handler || static_cast<bool>(h.at<F::Capture>());
  in.print_handler = in.print_handler || static_cast<bool>(h.at<F::Print>());
  in.stream_handler = in.stream_handler || static_cast<bool>(h.at<F::MediaStream>());
  in.open_handler = in.open_handler || static_cast<bool>(h.at<F::Open>());
  return in;
}

}  // namespace velkrin::session
