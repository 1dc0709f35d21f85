#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds and tests with; only the
# missing ones, so a second run does nothing.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config git
  libre2-dev nlohmann-json3-dev libssl-dev
  libcurl4-openssl-dev libqrencode-dev libcpp-httplib-dev libmicrohttpd-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14
  openssl ca-certificates
  chromium chromium-driver
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
