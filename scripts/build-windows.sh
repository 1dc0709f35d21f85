#!/usr/bin/env bash
# Builds the Windows build on this machine, with mingw-w64:
# build-windows/chorusdeck-<version>-windows-x86_64.zip, the three programs
# (.exe, linked statically: they need no DLL but Windows' own) with the
# README (README.txt, CRLF), the licence and an example deck
# (strings.example.json, which is not read), and its SHA-256 beside it
# (.zip.sha256, as sha256sum writes it).
# The libraries come from scripts/windows-deps.sh (built once, into
# build-windows/deps/prefix), the toolchain from cmake/mingw-w64.cmake; the
# build is in build-windows/build. scripts/wine-run.sh runs the programs here.
# --tests builds the Windows test program too (build/chorusdeck_tests.exe),
# which scripts/test-windows.sh runs under Wine.
#   scripts/build-windows.sh [--tests]
set -euo pipefail
tests=OFF
if [[ ${1:-} == --tests ]]; then tests=ON; fi
cd "$(dirname "$0")/.."
scripts/windows-deps.sh
out=$PWD/build-windows
host=x86_64-w64-mingw32
programs=(chorusdeck chorusdeck-login chorusdeck-practice)

# Configured afresh each time: a cached library path must not outlive the
# libraries built above.
rm -f "$out/build/CMakeCache.txt"
cmake -S . -B "$out/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCHORUSDECK_TESTS=$tests -DCHORUSDECK_WERROR=ON >/dev/null
ninja -C "$out/build" "${programs[@]}"
if [[ $tests == ON ]]; then ninja -C "$out/build" -k 0 chorusdeck_tests chorusdeck_test_child; fi

version=$(sed -n 's/^project(chorusdeck VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
name=chorusdeck-$version-windows-x86_64
rm -rf "${out:?}/$name" "$out/$name.zip" "$out/$name.zip.sha256"
mkdir -p "$out/$name"
for program in "${programs[@]}"; do
  $host-strip -o "$out/$name/$program.exe" "$out/build/$program.exe"
done

# Every DLL a program imports must be one Windows has: a DLL of the
# compiler's (libstdc++, libgcc, winpthread) or of a library would be
# missing on the user's machine.
# These are Windows' own (msvcrt.dll is its C library).
windows_dlls='^(advapi32|bcrypt|crypt32|dnsapi|gdi32|iphlpapi|kernel32|msvcrt|ntdll|ole32|oleaut32|rpcrt4|secur32|shell32|shlwapi|user32|userenv|version|winmm|ws2_32|api-ms-win-[a-z0-9-]+)\.dll$'
for program in "${programs[@]}"; do
  foreign=$($host-objdump -p "$out/$name/$program.exe" |
    sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$windows_dlls" || true)
  if [[ -n $foreign ]]; then
    echo "build-windows: $program.exe imports DLLs Windows does not have:" $foreign >&2
    exit 1
  fi
done

# The README as Notepad shows it (CRLF, .txt: opened by a double-click).
sed 's/\r*$/\r/' README.md >"$out/$name/README.txt"
cp LICENSE "$out/$name/"
# An example only: a strings.json beside the programs would be read as the
# deck.
cp packaging/strings.json "$out/$name/strings.example.json"
# The same archive from the same files: fixed times, a fixed order, no
# extra attributes.
find "$out/$name" -exec touch -h -d "@$(git log -1 --format=%ct 2>/dev/null || echo 0)" {} +
(cd "$out" && find "$name" -print | LC_ALL=C sort | zip -q -X -D "$name.zip" -@)
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")
ls -l "$out/$name.zip"
cat "$out/$name.zip.sha256"
