#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, quietly, in this
# tree's Wine prefix (scripts/wine-env.sh): CMake's emulator for the
# programs it cross-builds (cmake/mingw-w64.cmake), so ctest and the tests'
# discovery run them here.
#   scripts/wine-run.sh PROGRAM.exe [ARGUMENT...]
set -euo pipefail
. "$(dirname "$0")/wine-env.sh"
exec "$chorusdeck_wine" "$@"
