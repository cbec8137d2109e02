#!/usr/bin/env bash
# Builds the libraries of the Windows cross build from Debian's own sources
# into a prefix kept outside the source tree, so that every clone on this
# machine shares one build:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/velkrin-mingw/<key>/
#     include/  lib/  lib/pkgconfig/  lib/cmake/   the installed libraries
#     versions.txt                                the inputs the key hashes
#     .complete                                   written last
#
# The key hashes the versions of the Debian packages the sources come from,
# the cross compiler's version and this script itself: any change gives a new
# prefix, an unchanged machine reuses the old one. Idempotent.
#
#   build-windows-deps.sh                 build when missing, print the prefix last
#   build-windows-deps.sh --print-prefix  print the prefix only (builds nothing)
#
# Sources: OpenSSL 3, libsodium, brotli and fmt from their Debian source packages (apt-get
# source; the QR-code generator from its package's upstream tarball; a deb-src entry mirroring the machine's Debian entries is added when
# missing), GoogleTest from /usr/src/googletest, zlib from libz-mingw-w64-dev
# (found in the compiler's own sysroot). Header-only libraries are linked in
# by their folder only (Boost, nlohmann-json, spdlog): the machine's
# /usr/include itself never joins the cross include path. BLAKE3 is compiled
# by CMake from librust-blake3-dev's C sources.
set -euo pipefail

SCRIPT_DIR="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$SCRIPT_DIR/.." && pwd)"
TRIPLE=x86_64-w64-mingw32
CC_X="$TRIPLE-gcc-posix"
CXX_X="$TRIPLE-g++-posix"
JOBS="${JOBS:-$(nproc)}"

# Packages whose versions decide the key, besides the source packages below.
KEY_PKGS=(googletest libz-mingw-w64-dev libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  librust-blake3-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev)

installed_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

# The versions of a source package worth building, best first: the installed
# binary's own, then the others the archive lists, newest first (a mirror may
# list a version whose files it lacks). Empty while apt knows no deb-src entry.
source_versions() {  # source-package binary-package
  local want versions
  want="$(installed_version "$2")"
  want="${want%+b[0-9]*}"  # a binNMU suffix belongs to the binary only
  versions="$(apt-cache showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package:/ { ok = ($2 == p) } ok && /^Version:/ { print $2 }' | sort -u)"
  {
    if grep -qxF -- "$want" <<<"$versions"; then echo "$want"; fi
    grep -vxF -- "$want" <<<"$versions" | sort -rV
  } | grep -v '^$' | tr '\n' ' '
}

versions_text() {
  local p
  echo "openssl $(source_versions openssl libssl-dev)"
  echo "libsodium $(source_versions libsodium libsodium-dev)"
  echo "brotli $(source_versions brotli libbrotli-dev)"
  echo "qr-code-generator $(source_versions qr-code-generator libqrcodegencpp-dev)"
  echo "fmtlib $(source_versions fmtlib libfmt-dev)"
  for p in "${KEY_PKGS[@]}"; do
    echo "$p $(installed_version "$p")"
  done
  echo "script $(sha256sum "$0" | cut -c1-16)"
}

CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/velkrin-mingw"
compute_prefix() {
  KEY="$(versions_text | sha256sum | cut -c1-16)"
  PREFIX="$CACHE_ROOT/$KEY"
}

if [ "${1:-}" = "--print-prefix" ]; then
  compute_prefix
  echo "$PREFIX"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

step_start=0
step() {
  step_start=$(date +%s%N)
  echo "build-windows-deps: $*" >&2
}
step_done() {
  local ms=$((($(date +%s%N) - step_start) / 1000000))
  printf 'build-windows-deps: %s took %d.%01d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100)) >&2
}

# --- deb-src entries -------------------------------------------------------
# Mirrors each enabled Debian "deb" entry of this release as "deb-src" in a
# file of our own; third-party entries are left out (they may carry no
# sources). apt's lists are refreshed only when that file changes.
SRC_LIST=/etc/apt/sources.list.d/velkrin-deb-src.sources
ensure_deb_src() {
  local codename want
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  want="$(
    {
      # deb822 files: keep stanzas of type deb whose suites are this release's.
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -e "$f" ] && [ "$f" != "$SRC_LIST" ] || continue
        awk -v RS= -v codename="$codename" '
          {
            types=""; suites=""; enabled="yes"; n=split($0, lines, "\n"); out=""
            for (i = 1; i <= n; i++) {
              line = lines[i]
              if (line ~ /^#/) continue
              if (line ~ /^Types:/) { types = line; continue }
              if (line ~ /^Suites:/) suites = line
              if (line ~ /^Enabled:[ \t]*no/) enabled = "no"
              out = out line "\n"
            }
            if (types ~ /[ \t]deb([ \t]|$)/ && enabled == "yes" && suites ~ ("[ \t]" codename "([ \t-]|$)"))
              printf "Types: deb-src\n%s\n", out
          }' "$f"
      done
      # One-line files: "deb [options] uri suite components".
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -e "$f" ] || continue
        awk -v codename="$codename" '
          $1 == "deb" {
            i = 2; opts = ""
            if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
            if ($(i + 1) ~ ("^" codename "($|-)")) {
              line = "deb-src" opts; for (j = i; j <= NF; j++) line = line " " $j; print line
            }
          }' "$f"
      done
    } | sed '/^$/N;/^\n$/D'
  )"
  if [ -z "$want" ]; then
    echo "build-windows-deps: no Debian deb entry to mirror as deb-src" >&2
    exit 1
  fi
  # One-line entries cannot share a deb822 file.
  if echo "$want" | grep -q '^deb-src '; then
    SRC_LIST=/etc/apt/sources.list.d/velkrin-deb-src.list
    want="$(echo "$want" | grep '^deb-src ')"
  fi
  want="$(printf '# Source packages for scripts/build-windows-deps.sh.\n%s' "$want")"
  if [ ! -f "$SRC_LIST" ] || [ "$(cat "$SRC_LIST")" != "$want" ]; then
    step "adding deb-src entries ($SRC_LIST)"
    printf '%s\n' "$want" | $SUDO tee "$SRC_LIST" >/dev/null
    $SUDO apt-get update -qq
    step_done "deb-src entries"
  fi
}

# Cheap when nothing changed: the entry is compared, apt is left alone.
ensure_deb_src
compute_prefix
if [ -f "$PREFIX/.complete" ]; then
  echo "build-windows-deps: up to date in $PREFIX" >&2
  echo "$PREFIX"
  exit 0
fi

for tool in "$CC_X" "$CXX_X" apt-get dpkg-source cmake ninja; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-windows-deps: $tool is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
done

# One build at a time per cache; a second caller waits and then finds the prefix.
mkdir -p "$CACHE_ROOT"
exec 9>"$CACHE_ROOT/.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

# What interrupted builds left behind; finished prefixes of other keys stay,
# other clones may still use them, and so do the libraries' parts (an
# unfinished part is built again by build_library).
for d in "$CACHE_ROOT"/*/; do
  if [ -d "$d" ] && [ "$d" != "$CACHE_ROOT/parts/" ] && [ ! -f "$d/.complete" ]; then rm -rf "$d"; fi
done
rm -rf "$CACHE_ROOT"/.work-*
WORK="$CACHE_ROOT/.work-$KEY"
rm -rf "$PREFIX"
mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig" "$WORK"
versions_text >"$PREFIX/versions.txt"

# Compiles of the libraries go through ccache when the caller uses it.
LAUNCH=""
if command -v ccache >/dev/null 2>&1 && [ -n "${CMAKE_C_COMPILER_LAUNCHER:-}" ]; then LAUNCH="ccache "; fi

APT_SOURCE=(apt-get source -qq --only-source)
# As root, apt would drop to its own user, who cannot write into the cache.
if [ "$(id -u)" -eq 0 ]; then APT_SOURCE+=(-o APT::Sandbox::User=root); fi

# Unpacks the first version that can be fetched; prints it.
fetch_source() {  # source-package binary-package
  local v
  for v in $(source_versions "$1" "$2"); do
    if (cd "$WORK" && "${APT_SOURCE[@]}" "$1=$v" >/dev/null 2>"$WORK/$1.err"); then
      echo "$v"
      return 0
    fi
    echo "build-windows-deps: $1 $v could not be fetched, trying an older one" >&2
    rm -rf "$WORK/$1"[-_]*
  done
  echo "build-windows-deps: no source of $1 could be fetched:" >&2
  cat "$WORK/$1.err" >&2
  return 1
}

# Unpacks the upstream tarball of a source package whose Debian changes are
# not needed, for when the archive has lost its Debian tarball (apt still checks
# each file it does fetch against the signed index); prints the version.
fetch_upstream_source() {  # source-package binary-package
  local v orig sum
  for v in $(source_versions "$1" "$2"); do
    (cd "$WORK" && "${APT_SOURCE[@]}" --download-only "$1=$v" >/dev/null 2>"$WORK/$1.err") || true
    orig="$(ls "$WORK/$1_${v%-*}".orig.tar.* 2>/dev/null | head -n 1)"
    if [ -n "$orig" ] && [ -f "$WORK/$1_$v.dsc" ]; then
      sum="$(sha256sum "$orig" | cut -d' ' -f1)"
      if grep -q "^ $sum [0-9]* $(basename "$orig")\$" "$WORK/$1_$v.dsc"; then
        mkdir -p "$WORK/$1-upstream" && tar -xf "$orig" -C "$WORK/$1-upstream" --strip-components=1
        echo "$v"
        return 0
      fi
    fi
    echo "build-windows-deps: $1 $v: no checked upstream tarball, trying an older one" >&2
    rm -rf "$WORK/$1"[-_]*
  done
  echo "build-windows-deps: no upstream source of $1 could be fetched:" >&2
  cat "$WORK/$1.err" >&2
  return 1
}

# Runs a build step in a subshell with its output in a log that is shown only
# on failure. (The steps chain their commands with &&: errexit does not hold
# inside a tested command.)
logged() {  # name command...
  local name="$1"
  shift
  if ! ("$@") >"$WORK/$name.log" 2>&1; then
    echo "build-windows-deps: $name failed; the end of its log:" >&2
    tail -n 40 "$WORK/$name.log" >&2
    exit 1
  fi
}

# Each library is built into a part of its own under parts/, named by the
# library, its source versions, the compiler and the text of its build
# function, then copied into the prefix. A change elsewhere in this script
# (or in another library) makes a new prefix without building this one again.
PARTS="$CACHE_ROOT/parts"
part_for() {  # name versions function
  local id
  id="$(printf '%s\n' "$2" "$("$CC_X" -dumpfullversion)" "$(declare -f "$3")" | sha256sum | cut -c1-12)"
  echo "$PARTS/$1-$id"
}
install_part() {  # part
  cp -a "$1/include/." "$PREFIX/include/"
  cp -a "$1/lib/." "$PREFIX/lib/"
}

# --- OpenSSL 3 --------------------------------------------------------------
build_openssl() {  # into $PART, from the unpacked source
  # Only the libraries and their headers: no apps, tests, docs or loadable
  # modules, and none of the algorithms and protocols the program has no use
  # for (it serves TLS 1.2 and 1.3 with an EC or RSA key, makes X.509
  # certificates, and hashes and seals with SHA-2 and AES-GCM).
  cd "$WORK"/openssl-*/ &&
    CC="${LAUNCH}$CC_X" CXX="${LAUNCH}$CXX_X" AR="$TRIPLE-ar" RANLIB="$TRIPLE-ranlib" RC="$TRIPLE-windres" \
      ./Configure mingw64 no-shared no-tests no-module no-legacy no-engine \
      no-aria no-bf no-blake2 no-camellia no-cast no-cmp no-cms no-comp no-ct no-des no-dgram no-dsa no-dtls \
      no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp no-rc2 no-rc4 no-rmd160 no-scrypt no-seed \
      no-siphash no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl3 no-ts no-whirlpool \
      --prefix="$PART" --libdir=lib -O2 -g0 &&
    make -j"$JOBS" build_libs &&
    make install_dev
}

# --- libsodium ------------------------------------------------------------
build_sodium() {
  # Debian's source carries no generated configure script.
  cd "$WORK"/libsodium-*/ &&
    autoreconf -fi &&
    CC="${LAUNCH}$CC_X" CFLAGS="-O2 -g0" ./configure --host="$TRIPLE" --prefix="$PART" \
      --disable-shared --enable-static --disable-dependency-tracking &&
    make -j"$JOBS" &&
    make install
}

# --- brotli -----------------------------------------------------------------
build_brotli() {
  # Static libraries only; the command-line tool is not needed.
  VELKRIN_WINDOWS_DEPS="$PART" cmake -S "$(echo "$WORK"/brotli-*/)" -B "$WORK/brotli-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-O2 -g0" -DCMAKE_INSTALL_PREFIX="$PART" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DBROTLI_DISABLE_TESTS=ON \
    ${LAUNCH:+-DCMAKE_C_COMPILER_LAUNCHER=ccache} &&
    cmake --build "$WORK/brotli-build" -j"$JOBS" &&
    cmake --install "$WORK/brotli-build"
}

# --- QR-code generator (its C++ library: one source file) ------------------
build_qrcodegen() {
  local src="$WORK/qr-code-generator-upstream/cpp"
  mkdir -p "$PART/include/qrcodegen" "$PART/lib" &&
    ${LAUNCH}$CXX_X -std=c++17 -O2 -g0 -c "$src/qrcodegen.cpp" -o "$WORK/qrcodegen.o" &&
    "$TRIPLE-ar" rcs "$PART/lib/libqrcodegencpp.a" "$WORK/qrcodegen.o" &&
    cp "$src/qrcodegen.hpp" "$PART/include/qrcodegen/"
}

# --- fmt (its compiled library; header-only, it cost every file that formats
# several seconds of compiling) ------------------------------------------------
build_fmt() {
  VELKRIN_WINDOWS_DEPS="$PART" cmake -S "$(echo "$WORK"/fmtlib-*/)" -B "$WORK/fmt-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-O2 -g0" -DCMAKE_INSTALL_PREFIX="$PART" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON \
    ${LAUNCH:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} &&
    cmake --build "$WORK/fmt-build" -j"$JOBS" &&
    cmake --install "$WORK/fmt-build"
}

# --- GoogleTest / GoogleMock ------------------------------------------------
build_googletest() {
  VELKRIN_WINDOWS_DEPS="$PART" cmake -S /usr/src/googletest -B "$WORK/googletest" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-O2 -g0" -DCMAKE_INSTALL_PREFIX="$PART" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    ${LAUNCH:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} &&
    cmake --build "$WORK/googletest" -j"$JOBS" &&
    cmake --install "$WORK/googletest"
}

# name, source package (empty: none to fetch), its binary, versions, build function
build_library() {
  local name="$1" source="$2" binary="$3" versions="$4" fn="$5"
  local part
  part="$(part_for "$name" "$versions" "$fn")"
  if [ -f "$part/.complete" ]; then
    echo "build-windows-deps: $name: reusing $part" >&2
  else
    rm -rf "$part"
    mkdir -p "$part"
    if [ -n "$source" ]; then
      step "$name: source"
      local v
      v="$("${FETCH:-fetch_source}" "$source" "$binary")"
      echo "$v" >"$part/source-version"
      step_done "$name $v source"
    fi
    step "$name: build"
    PART="$part" logged "$name" "$fn"
    touch "$part/.complete"
    step_done "$name build"
  fi
  echo "$name $(cat "$part/source-version" 2>/dev/null || echo "$versions") from $part" >>"$PREFIX/versions.txt"
  install_part "$part"
}

build_library openssl openssl libssl-dev "$(source_versions openssl libssl-dev)" build_openssl
build_library libsodium libsodium libsodium-dev "$(source_versions libsodium libsodium-dev)" build_sodium
build_library brotli brotli libbrotli-dev "$(source_versions brotli libbrotli-dev)" build_brotli
FETCH=fetch_upstream_source build_library qrcodegen qr-code-generator libqrcodegencpp-dev \
  "$(source_versions qr-code-generator libqrcodegencpp-dev)" build_qrcodegen
build_library fmt fmtlib libfmt-dev "$(source_versions fmtlib libfmt-dev)" build_fmt
build_library googletest "" "" "$(installed_version googletest)" build_googletest

# --- header-only libraries ---------------------------------------------------
# Only each library's own folder is linked: the machine's /usr/include holds
# Linux headers that must never shadow mingw's.
step "header-only libraries"
for d in boost nlohmann spdlog; do
  if [ ! -d "/usr/include/$d" ]; then
    echo "build-windows-deps: /usr/include/$d is missing (run scripts/install-deps.sh)" >&2
    exit 1
  fi
  ln -sfn "/usr/include/$d" "$PREFIX/include/$d"
done
step_done "header-only libraries"

rm -rf "$WORK"
date -u +%FT%TZ >"$PREFIX/.complete"
echo "build-windows-deps: built in $PREFIX" >&2
echo "$PREFIX"
