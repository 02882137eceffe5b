#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Idempotent:
# when every package is already present it only checks and returns.
set -euo pipefail

packages=(
  # build tools
  cmake ninja-build g++ gcc make pkg-config
  # Windows side: cross compiler (i686, with the DDK headers in
  # mingw-w64-common), zlib for mingw, Wine to run the PE files
  gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  mingw-w64-i686-dev mingw-w64-common libz-mingw-w64-dev
  wine wine32:i386
  # host libraries: zlib, GoogleTest sources and libraries, Google Benchmark,
  # OpenSSL (outside check of SEED), FUSE for the storage stack
  zlib1g-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl fuse3 libfuse3-dev
  # display for Windows dialogs (and keys typed and pointer moves for the
  # pictures of scripts/screenshots.sh and tools/autorun/take-snapshot.sh),
  # and outside checkers
  xvfb xauth xdotool dosfstools mtools unzip python3
  # fuzz targets (clang with libFuzzer runtime) and the backup benchmark's peer
  clang-14 libclang-rt-14-dev zip
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}" >/dev/null
echo "setup: done"
