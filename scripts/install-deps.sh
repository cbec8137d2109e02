#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, and the npm test
# tools of the front end. Idempotent and non-interactive; the one place that
# lists packages.
set -euo pipefail

BUILD_PKGS=(
  cmake ninja-build g++ pkg-config make
  # The dev build links with lld: its sanitized test programs link about three times faster.
  lld
  libsodium-dev libssl-dev librust-blake3-dev libboost-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libbrotli-dev libpng-dev libjpeg-dev zlib1g-dev
  libqrcodegencpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  libavcodec-dev libavutil-dev libswscale-dev
  # Printing on Linux: CUPS queues, the page device drawn with cairo, PDF pages
  # read with poppler, pictures with libjpeg besides libpng.
  libcups2-dev libcairo2-dev libpoppler-cpp-dev libjpeg-dev
)
# Developer speed-up only: several work trees share one compiler cache when
# CMAKE_CXX_COMPILER_LAUNCHER=ccache is set; no build requires it.
DEV_PKGS=(
  ccache
)
TEST_PKGS=(
  python3 python3-pytest python3-dissononce python3-cbor2 python3-cryptography
  b3sum openssl curl minisign libicu-dev ffmpeg python3-html5lib
  # The pairing QR code is decoded back: the SVG drawn to PNG, then read.
  zbar-tools librsvg2-bin
  chromium nodejs
  iproute2 python3-zeroconf avahi-utils avahi-daemon dbus-daemon
  # The shipped tray icons are read back by an independent ICO reader; the
  # problem report is tested by unzip besides python's zipfile.
  python3-pil unzip
  # The print tests run a private cupsd with a cups-pdf queue and read its
  # output and jobs back with poppler's tools and ipptool.
  cups-daemon cups-client cups-ipp-utils cups-filters printer-driver-cups-pdf ghostscript poppler-utils
)
# The Windows build: the mingw-w64 cross compilers, Debian's zlib for them,
# dpkg-dev and autotools for the source packages that
# scripts/build-windows-deps.sh builds,
# and wine to run the cross-built unit tests (wine's Media Foundation H.264
# decoder runs on GStreamer's parser and libav decoder). The tests of the
# tray, menus and dialogs need a display: wine's own notification area and
# menus exist only on one, so they run on a virtual one (xvfb).
WINDOWS_PKGS=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev autoconf automake libtool
  wine wine64 gstreamer1.0-libav gstreamer1.0-plugins-bad xvfb
)
DATA_PKGS=(
  diceware golang-github-flynn-noise-dev
)

# npm test tools of the front end (playwright-core, axe-core), pinned in
# web/package.json and its lock file.
WEB_DIR="$(cd "$(dirname "$0")/.." && pwd)/web"

ALL=("${BUILD_PKGS[@]}" "${TEST_PKGS[@]}" "${DATA_PKGS[@]}" "${DEV_PKGS[@]}" "${WINDOWS_PKGS[@]}")

missing=()
for p in "${ALL[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# A Node.js from another source may bring its own npm; Debian's npm is only
# wanted when there is none.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  # avahi-daemon and dbus would start their daemons on the machine's own
  # interfaces when installed. The mDNS tests run their own avahi-daemon inside
  # a network namespace only, so no service may start here: a policy-rc.d that
  # refuses every start is put in place for the install when none exists.
  POLICY=/usr/sbin/policy-rc.d
  if [ ! -e "$POLICY" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
    $SUDO chmod 755 "$POLICY"
    trap '$SUDO rm -f "$POLICY"' EXIT
  fi
  echo "install-deps: installing ${missing[*]}"
  if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
    $SUDO apt-get update
    $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# A checkout from before a tool was added gets it too.
if [ ! -d "$WEB_DIR/node_modules/playwright-core" ] || [ ! -d "$WEB_DIR/node_modules/axe-core" ]; then
  echo "install-deps: npm ci in web/"
  (cd "$WEB_DIR" && npm ci --no-audit --no-fund --ignore-scripts)
fi
