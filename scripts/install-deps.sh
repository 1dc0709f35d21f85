#!/usr/bin/env bash
# Installs the Debian packages the project needs; only the missing ones, so a
# second run does nothing. Another user than root is told the command that
# installs the missing ones, and the script fails.
#   scripts/install-deps.sh        what building and running the programs need
#   scripts/install-deps.sh --dev  that, and the tools of the tests, fuzzers,
#                                  browser tests, benchmarks and packages,
#                                  and the Windows build (mingw-w64, Wine)
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  libre2-dev nlohmann-json3-dev libssl-dev libqrencode-dev libcpp-httplib-dev
  libcurl4-openssl-dev libmicrohttpd-dev libwslay-dev ca-certificates
)
dev_packages=(
  git libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev openssl tzdata
  clang-14 libclang-rt-14-dev clang-format-14
  chromium chromium-driver
  dpkg-dev file debootstrap help2man lintian
  g++-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 zip unicode-data python3-six
)
case "${1:-}" in
  "") ;;
  --dev) packages+=("${dev_packages[@]}") ;;
  *)
    echo "usage: $0 [--dev]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})) && ((EUID != 0)); then
  # apt-get as another user only fails on its lock, in words that do not
  # say what to do: the command to run as root says it.
  run="apt-get install ${missing[*]}"
  if command -v sudo >/dev/null; then
    run="sudo $run"
  else
    run="su -c '$run'"
  fi
  {
    echo "install-deps: these packages are missing: ${missing[*]}"
    echo "Installing them needs root: run this command, then try again."
    echo "  $run"
  } >&2
  exit 1
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
