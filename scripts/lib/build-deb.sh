#!/usr/bin/env bash
# Builds the Debian package of the release it runs on from the source tree
# it lies in: OUT/chorusdeck_<version>~deb<release>_amd64.deb (Release,
# hardened with Debian's build flags, stripped), the build in
# OUT/build-deb<release>. scripts/package.sh runs it on this machine and in
# the Debian 13 chroot; it installs nothing.
#   scripts/lib/build-deb.sh OUT
set -euo pipefail
if (($# != 1)); then
  echo "usage: $0 OUT" >&2
  exit 2
fi
cd "$(dirname "$0")/../.."
mkdir -p "$1"
out=$(cd "$1" && pwd)
# base-files' major version is the release's: 12 on Debian 12, 13 on 13.
release=$(dpkg-query -W -f='${Version}' base-files | sed 's/[^0-9].*//')
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-unstable}")
# hardening=+all: bindnow and PIE besides the defaults (fortify, stack
# protector, RELRO, format checks). Run here, so that the file prefix map
# makes the paths in the debug info relative to the tree.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
build=$out/build-deb$release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCHORUSDECK_TESTS=OFF -DCHORUSDECK_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr -DCHORUSDECK_DEB_RELEASE="$release" \
  -DCHORUSDECK_DEB_SUITE="$suite" >/dev/null
ninja -C "$build"
rm -f "$out"/chorusdeck_*~deb"$release"_amd64.deb
(cd "$build" && cpack -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/chorusdeck_*~deb"$release"_amd64.deb
