// For builds without the QR-code library: no image; the pages then show the
// PIN and the link alone.
#include "app/commands/command_bodies.h"

namespace velkrin::app {

const bool kPairingQrAvailable = false;

std::optional<std::string> pairing_qr_svg(std::string_view) { return std::nullopt; }

}  // namespace velkrin::app
