#!/usr/bin/env bash
# Builds the Debian packages, one a release, with scripts/lib/build-deb.sh:
# build-package/chorusdeck_<version>~deb12_amd64.deb on this machine
# (Debian 12) and build-package/chorusdeck_<version>~deb13_amd64.deb in a
# Debian 13 chroot, from the files git tracks (scripts/lib/chroots.sh).
#   scripts/package.sh          the packages
#   scripts/package.sh --check  the packages and the portable archive
#                               (scripts/portable.sh), then
#                               scripts/check-packages.sh: all tried in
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
source scripts/lib/chroots.sh
chroots_init
: >"$figures"
# Packages of other versions or of the one-for-all kind made before.
rm -f "$out"/chorusdeck_*_amd64.deb
start=$SECONDS
./scripts/lib/build-deb.sh "$out" >"$out/build-deb12.log" 2>&1 || {
  tail -n 20 "$out/build-deb12.log" >&2
  exit 1
}
note "this machine: package built in $((SECONDS - start)) s"

clean_chroot trixie
build_chroot trixie
rm -rf "$build_dir/src" "$build_dir/out"
mkdir -p "$build_dir/src" "$build_dir/out"
git ls-files -z | xargs -0 tar -cf - --no-recursion | tar -xf - -C "$build_dir/src"
start=$SECONDS
chroot "$build_dir" /src/scripts/lib/build-deb.sh /out >"$out/build-deb13.log" 2>&1 || {
  tail -n 20 "$out/build-deb13.log" >&2
  exit 1
}
umount "$build_dir/proc"
cp "$build_dir"/out/chorusdeck_*~deb13_amd64.deb "$out/"
note "trixie: package built in $((SECONDS - start)) s"
ls "$out"/chorusdeck_*_amd64.deb
if ((check)); then
  ./scripts/portable.sh
  exec ./scripts/check-packages.sh
fi
