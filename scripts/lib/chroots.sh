# shellcheck shell=bash
# Clean Debian chroots, made once with debootstrap (from the archive this
# machine's apt uses) and kept in build-package/chroots/, with the packages
# apt fetched for them, so that a second run fetches nothing; delete that
# folder to start afresh. Sourced by scripts/package.sh and
# scripts/check-packages.sh, from the top of the tree:
#   chroots_init                 sets $out, $chroots, $scratch, $figures
#   clean_chroot SUITE           minbase with the user $user, once
#   build_chroot SUITE           that, with what building the package needs;
#                                its path in $build_dir, /proc mounted
#   fresh_copy SUITE NAME        a copy of the clean one, in $copy
#   release DIR                  unmounts and deletes such a copy
#   chroot_install SUITE DIR PACKAGE...
#   as_user DIR COMMAND...       as $user, with a bound in time
#   note TEXT                    to the terminal and $figures
# Expects set -euo pipefail; its exit trap unmounts what it mounted.

user=singer

chroots_init() {
  out=$PWD/build-package
  chroots=$out/chroots
  scratch=$out/scratch
  figures=$out/figures.txt
  mkdir -p "$chroots" "$scratch"
  touch "$figures"
  # The archive this machine's apt reads Debian from: its first source.
  mirror=$(for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
    if [[ -f $f ]]; then cat "$f"; fi
  done | sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' |
    awk 'NR == 1')
  if [[ -z $mirror ]]; then
    echo "chroots: no Debian archive in this machine's apt sources" >&2
    exit 1
  fi
  mounted=()
  trap chroots_cleanup EXIT
}

chroots_cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  # --one-file-system: nothing mounted below is ever deleted.
  rm -rf --one-file-system "$scratch"
}

note() { echo "$*" | tee -a "$figures"; }

clean_chroot() {
  local suite=$1 dir=$chroots/$1 start
  [[ -e $dir/.ready ]] && return
  start=$SECONDS
  rm -rf --one-file-system "$chroots/.new-$suite"
  echo "== debootstrap $suite"
  debootstrap --variant=minbase "$suite" "$chroots/.new-$suite" "$mirror" \
    >"$chroots/$suite.log" 2>&1 || {
    tail -n 20 "$chroots/$suite.log"
    return 1
  }
  chroot "$chroots/.new-$suite" useradd --create-home --shell /bin/sh "$user"
  rm -rf --one-file-system "$dir"
  mv "$chroots/.new-$suite" "$dir"
  touch "$dir/.ready"
  note "chroot $suite made in $((SECONDS - start)) s, $(du -sh "$dir" | cut -f1)"
}

fresh_copy() {
  copy=$scratch/$2
  rm -rf --one-file-system "$copy"
  cp -a "$chroots/$1" "$copy"
  mount -t proc proc "$copy/proc"
  mounted+=("$copy/proc")
}

release() {
  umount "$1/proc"
  rm -rf --one-file-system "$1"
}

# apt-get in a chroot, with the .deb files fetched before kept in
# chroots/apt-<suite>/ so that they are fetched once.
chroot_apt() {
  local suite=$1 dir=$2
  shift 2
  local cache=$chroots/apt-$suite
  mkdir -p "$cache"
  cp -a "$cache/." "$dir/var/cache/apt/archives/"
  local rc=0
  DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get "$@" || rc=$?
  cp -a "$dir/var/cache/apt/archives/"*.deb "$cache/" 2>/dev/null || true
  return "$rc"
}

# apt-get install, after refreshing the chroot's lists when the first try
# fails (a package the old lists name may be gone from the archive).
chroot_install() {
  local suite=$1 dir=$2
  shift 2
  chroot_apt "$suite" "$dir" install -y -q --no-install-recommends "$@" && return
  chroot_apt "$suite" "$dir" update -q &&
    chroot_apt "$suite" "$dir" install -y -q --no-install-recommends "$@"
}

as_user() {
  local dir=$1
  shift
  timeout 60 chroot --userspec="$user:$user" "$dir" /usr/bin/env -i \
    HOME="/home/$user" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}

# What scripts/install-deps.sh installs, and the package tools: kept up to
# date in an existing build chroot too, which costs nothing when all is
# there.
build_packages=(
  g++ cmake ninja-build pkg-config libre2-dev nlohmann-json3-dev libssl-dev
  libqrencode-dev libcpp-httplib-dev libcurl4-openssl-dev libmicrohttpd-dev libwslay-dev ca-certificates
  dpkg-dev file help2man lintian
)

build_chroot() {
  local suite=$1 start new
  build_dir=$chroots/$suite-build
  start=$SECONDS
  if [[ ! -e $build_dir/.ready ]]; then
    clean_chroot "$suite"
    new=$chroots/.new-$suite-build
    rm -rf --one-file-system "$build_dir" "$new"
    cp -a "$chroots/$suite" "$new"
    rm "$new/.ready"
    mv "$new" "$build_dir"
  fi
  mount -t proc proc "$build_dir/proc"
  mounted+=("$build_dir/proc")
  chroot_install "$suite" "$build_dir" "${build_packages[@]}" \
    >"$chroots/$suite-build.log" 2>&1 || {
    tail -n 20 "$chroots/$suite-build.log" >&2
    return 1
  }
  if [[ ! -e $build_dir/.ready ]]; then
    touch "$build_dir/.ready"
    note "$suite build chroot made in $((SECONDS - start)) s," \
      "$(du -shx "$build_dir" | cut -f1)"
  fi
}
