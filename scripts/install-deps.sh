#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the Python modules need.
# Only packages that are missing are installed; nothing is downloaded from elsewhere.
set -euo pipefail

PACKAGES=(
  # toolchain and test frameworks
  cmake ninja-build g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the SDK
  libusb-1.0-0-dev libtbb-dev liblua5.4-dev libtomlplusplus-dev libyaml-cpp-dev
  libpugixml-dev libfmt-dev libboost-dev libabsl-dev libreaderwriterqueue-dev
  # device emulator (umockdev drives the real libusb)
  umockdev libumockdev-dev libglib2.0-dev
  # fuzz targets
  clang libclang-rt-14-dev
  # the format check of the tree
  clang-format-14
  # Python extension modules
  python3-dev python3-numpy python3-pytest cython3
  # the documentation check of the public headers
  doxygen
  # chrt for the scheduling tests
  util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: missing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=sudo
  else
    echo "install-deps: not root and no password-less sudo; please install as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get update -q; then
  echo "install-deps: apt-get update failed; the packages above are needed" >&2
  exit 1
fi
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"; then
  echo "install-deps: apt-get install failed; the packages needed are: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installed ${missing[*]}"
