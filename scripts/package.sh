#!/usr/bin/env bash
# Builds the Debian package of this machine's release with CPack:
# build-package/chorusdeck_<version>_amd64.deb (Release, stripped).
#   scripts/package.sh          the package
#   scripts/package.sh --check  the package and the portable archive
#                               (scripts/portable.sh), then
#                               scripts/check-packages.sh: both tried in
#                               clean Debian 11, 12 and 13 chroots
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac
./scripts/install-deps.sh --dev
cmake -S . -B build-package/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCHORUSDECK_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCHORUSDECK_WERROR=ON >/dev/null
ninja -C build-package/build
(cd build-package/build && cpack -B .. >/dev/null)
rm -rf build-package/_CPack_Packages
ls build-package/chorusdeck_*_amd64.deb
if ((check)); then
  ./scripts/portable.sh
  exec ./scripts/check-packages.sh
fi
