#!/usr/bin/env bash
# Installs every Debian package that building and testing Quillon needs.
# Idempotent: packages already present are skipped, and the package index is
# refreshed at most once per run (only when something is missing).
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build clang clang-format pkg-config
  libssl-dev libusrsctp-dev libcurl4-openssl-dev libcpp-httplib-dev
  nlohmann-json3-dev libfmt-dev libasio-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
TEST_PKGS=(
  curl iproute2 procps psmisc libnice-dev python3-aiortc coturn openssl chromium openssh-server
)

missing=()
for p in "${BUILD_PKGS[@]}" "${TEST_PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all ${#BUILD_PKGS[@]}+${#TEST_PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
