#!/usr/bin/env bash
# Installs what building and running need and builds the named executables
# (all three when none is named) into build-release/: Release, without the
# test binary, with the debug info split off into .dwo files beside the
# objects, so the executables stay small and gdb still finds it.
#   scripts/build-release.sh [chorusdeck] [chorusdeck-login] [chorusdeck-practice]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# -O2 as the benchmarks build: g++ 12 at -O3 warns falsely (-Wrestrict).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHORUSDECK_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -gsplit-dwarf -DNDEBUG" >/dev/null
ninja -C build-release "$@"
