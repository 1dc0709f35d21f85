#!/usr/bin/env bash
# The Windows build, built and tested on this machine: cross-builds the
# zip and the Windows test program with mingw-w64 (scripts/build-windows.sh
# --tests), then under Wine runs
#   - the unit tests that build for Windows (build-windows/build/chorusdeck_tests.exe),
#   - the programs of the zip against the Linux tests' fake chat and
#     identity servers on 127.0.0.1 (build/chorusdeck_wine_tests, a Linux
#     program: scripts/build.sh makes it),
# in this tree's Wine prefix, made once (scripts/wine-env.sh), with one
# wineserver kept up for the whole run.
#   scripts/test-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
./scripts/build-windows.sh --tests
ninja -C build chorusdeck_wine_tests >/dev/null
echo "== Windows build: $((SECONDS - start)) s"

. scripts/wine-env.sh
# One server for every program of the run: none of them starts its own,
# and none waits on the way out for a server to wind down. Its output goes
# nowhere, so that it holds no test's pipe open.
wineserver -k 2>/dev/null || true
wineserver -p </dev/null >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT

version=$(sed -n 's/^project(chorusdeck VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
zipped=$PWD/build-windows/chorusdeck-$version-windows-x86_64

echo "== Windows unit tests under Wine"
unit=$SECONDS
timeout 600 "$chorusdeck_wine" build-windows/build/chorusdeck_tests.exe --gtest_brief=1
echo "   $((SECONDS - unit)) s"

echo "== the Windows programs under Wine"
programs=$SECONDS
CHORUSDECK_WINDOWS_BUILD=$zipped CHORUSDECK_WINE=$chorusdeck_wine \
  timeout 900 ./build/chorusdeck_wine_tests --gtest_brief=1
echo "   $((SECONDS - programs)) s"
echo "== Windows: $((SECONDS - start)) s in all"
