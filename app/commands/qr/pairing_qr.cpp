// The pairing QR code drawn by the QR-code library.
#include <qrcodegen/qrcodegen.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/command_bodies.h"

namespace velkrin::app {

namespace {
constexpr int kQuietZone = 4;
constexpr int kMinQrPixels = 220;
}  // namespace

const bool kPairingQrAvailable = true;

// Draws in module units and lets the viewBox scale them to pixels. Text too long for the largest
// code makes the encoder throw, which becomes nullopt.
std::optional<std::string> pairing_qr_svg(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  std::optional<qrcodegen::QrCode> qr;
  try {
    qr.emplace(qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                                 qrcodegen::QrCode::Ecc::MEDIUM));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const int modules = qr->getSize() + 2 * kQuietZone;
  // Rounds up, so the side is a whole number of pixels per module and at least kMinQrPixels. A
  // 37-module code gives 37 + 8 = 45 modules, scale (220 + 44) / 45 = 5 and 225 pixels.
  const int scale = (kMinQrPixels + modules - 1) / modules;
  const int pixels = modules * scale;
  std::string path;
  for (int y = 0; y < qr->getSize(); ++y) {
    for (int x = 0; x < qr->getSize(); ++x) {
      if (!qr->getModule(x, y)) continue;
      // One closed unit square per dark module, moved right and down by the quiet zone; light
      // modules are left to the white rectangle behind.
      path += "M" + std::to_string(x + kQuietZone) + "," + std::to_string(y + kQuietZone) + "h1v1h-1z";
    }
  }
  const std::string side = std::to_string(pixels);
  const std::string box = std::to_string(modules);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side + "\" height=\"" + side +
         "\" viewBox=\"0 0 " + box + " " + box + "\" shape-rendering=\"crispEdges\">" +
         "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path d=\"" + path + "\" fill=\"#000\"/></svg>";
}

}  // namespace velkrin::app
