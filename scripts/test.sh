#!/usr/bin/env bash
# Installs what is missing, builds, and runs every check: the format, the
# test suite, a short run of each fuzzer, the test suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the Windows build with
# its tests under Wine, and the Debian packages and the portable archive
# tried in clean Debian chroots.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
./scripts/build.sh

echo "== format"
git ls-files -z -- '*.cc' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror

jobs=$(nproc)
echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== fuzzing"
./scripts/fuzz.sh 30

echo "== tests under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCHORUSDECK_WERROR=ON -DCHORUSDECK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
ninja -C build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== the Windows build, tested under Wine"
./scripts/test-windows.sh

echo "== packages in clean Debian chroots"
./scripts/package.sh --check
