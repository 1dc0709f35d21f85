# Sourced: the Wine setup that runs the Windows build's programs and tests
# on this machine, quietly:
#   . scripts/wine-env.sh
#   wine64 build-windows/build/chorusdeck.exe --version
# One Wine prefix for this tree, build-windows/wine-prefix, made the first
# time (some seconds; later runs find it made): no debug output, and no
# offer to install Mono or Gecko (mscoree and mshtml are left out). Defines
# wine64 where the wine64 package keeps it off the PATH (Debian:
# /usr/lib/wine/wine64), and chorusdeck_wine, its path, for scripts and
# CMake (scripts/wine-run.sh).
chorusdeck_wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=$chorusdeck_wine_root/build-windows/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if command -v wine64 >/dev/null; then
  chorusdeck_wine=$(command -v wine64)
elif [[ -x /usr/lib/wine/wine64 ]]; then
  chorusdeck_wine=/usr/lib/wine/wine64
  wine64() { /usr/lib/wine/wine64 "$@"; }
else
  echo "wine-env: no wine64 (scripts/install-deps.sh --dev installs it)" >&2
  return 1
fi

# Makes the prefix once: under a lock, so tests started at once wait for
# the first to make it instead of making it together.
chorusdeck_wine_prefix() {
  [[ -e $WINEPREFIX/.made ]] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    [[ -e $WINEPREFIX/.made ]] && exit 0
    rm -rf "$WINEPREFIX"
    # Without a display: no window about the prefix being made.
    if ! DISPLAY= WAYLAND_DISPLAY= "$chorusdeck_wine" wineboot -i >"$WINEPREFIX.log" 2>&1; then
      echo "wine-env: the Wine prefix $WINEPREFIX could not be made:" >&2
      cat "$WINEPREFIX.log" >&2
      exit 1
    fi
    touch "$WINEPREFIX/.made"
  ) 9>"$WINEPREFIX.lock"
}
chorusdeck_wine_prefix
