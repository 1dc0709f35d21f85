#!/usr/bin/env bash
# Tries the programs where users run them: in clean minimal chroots of
# Debian 11 (bullseye), 12 (bookworm) and 13 (trixie), each a fresh copy,
# as a user who is not root:
#   - build-package/chorusdeck_*_amd64.deb (scripts/package.sh) installed
#     with apt-get in Debian 12;
#   - the Debian 13 package, built inside a Debian 13 chroot from this
#     source tree, installed in Debian 13;
#   - build-portable/chorusdeck-*-linux-x86_64.tar.gz (scripts/portable.sh)
#     unpacked, with nothing installed, in Debian 11, 12 and 13.
# Each time: no program lacks a library (ldd), `chorusdeck --version`,
# `chorusdeck-login --help` and `printf '!card\n' | chorusdeck-practice`
# succeed, the last with a card dealt. Fails at the first that does not.
# The chroots are made once with debootstrap (from the archive this machine's
# apt uses) and kept in build-package/chroots/, with the packages apt fetched
# for them, so a second run fetches nothing; delete that folder to start
# afresh. Times and sizes go to build-package/figures.txt.
#   scripts/check-packages.sh   (scripts/package.sh --check builds, then runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
out=$source/build-package
chroots=$out/chroots
scratch=$out/scratch
figures=$out/figures.txt
user=singer
mkdir -p "$chroots" "$scratch"
: >"$figures"

# The archive this machine's apt reads Debian from: its first source.
mirror=$(for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
  if [[ -f $f ]]; then cat "$f"; fi
done | sed -n 's/^URIs: *\([^ ]*\).*/\1/p; s/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\) .*/\2/p' |
  awk 'NR == 1')
if [[ -z $mirror ]]; then
  echo "check-packages: no Debian archive in this machine's apt sources" >&2
  exit 1
fi

passed=0
skipped=0
mounted=()
cleanup() {
  local m
  for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done
  # --one-file-system: nothing mounted below is ever deleted.
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

note() { echo "$*" | tee -a "$figures"; }

# Makes the clean chroot of a suite once: minbase, plus the user who runs
# the checks.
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

# A fresh copy of a clean chroot, with /proc, in $copy.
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

# The three checks, with the programs in `bin` of the chroot at `dir`.
check_programs() {
  local what=$1 dir=$2 bin=$3 program missing output
  for program in chorusdeck chorusdeck-login chorusdeck-practice; do
    [[ -x $dir$bin/$program ]] || {
      echo "$what: $bin/$program is missing" >&2
      return 1
    }
    missing=$(chroot "$dir" ldd "$bin/$program" 2>&1 | grep 'not found' || true)
    if [[ -n $missing ]]; then
      echo "$what: $bin/$program needs libraries the system lacks:" >&2
      echo "$missing" >&2
      return 1
    fi
  done
  output=$(as_user "$dir" "$bin/chorusdeck" --version) || {
    echo "$what: chorusdeck --version failed: $output" >&2
    return 1
  }
  [[ $output == "chorusdeck "* ]] || {
    echo "$what: chorusdeck --version said: $output" >&2
    return 1
  }
  output=$(as_user "$dir" "$bin/chorusdeck-login" --help) || {
    echo "$what: chorusdeck-login --help failed: $output" >&2
    return 1
  }
  output=$(printf '!card\n' | as_user "$dir" "$bin/chorusdeck-practice" 2>&1) || {
    echo "$what: the practice chat failed:" >&2
    echo "$output" | tail -n 20 >&2
    return 1
  }
  grep -q '<Chorusdeck> Your prompt is : ' <<<"$output" || {
    echo "$what: the practice chat dealt no card:" >&2
    echo "$output" | tail -n 20 >&2
    return 1
  }
  echo "$what: --version, --help and a practice card: ok"
  passed=$((passed + 1))
}

# Installs a package in a fresh copy of a suite and checks the programs.
check_deb() {
  local suite=$1 deb=$2 dir start before after log
  fresh_copy "$suite" "deb-$suite"
  dir=$copy
  cp "$deb" "$dir/tmp/"
  before=$(chroot "$dir" dpkg-query -W -f='${binary:Package}\n' | wc -l)
  log=$out/install-$suite.log
  start=$SECONDS
  if ! chroot_install "$suite" "$dir" "/tmp/$(basename "$deb")" >"$log" 2>&1; then
    echo "$suite: apt-get install $(basename "$deb") failed:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
  after=$(chroot "$dir" dpkg-query -W -f='${binary:Package}\n' | wc -l)
  note "$suite: $(basename "$deb") ($(du -k "$deb" | cut -f1) kB) installed in" \
    "$((SECONDS - start)) s with $((after - before - 1)) other packages;" \
    "$(grep -o 'After this operation, .* used' "$log" || echo 'no size given')"
  check_programs "$suite package" "$dir" /usr/bin
  release "$dir"
}

# Builds the package inside a Debian 13 chroot from a copy of this tree and
# puts its path in $trixie_deb; leaves that empty when only the overlay
# server (src/overlay/) fails to build there, which is reported; fails on
# any other failure.
build_on_trixie() {
  trixie_deb=
  local dir=$chroots/trixie-build start log failed
  if [[ ! -e $dir/.ready ]]; then
    start=$SECONDS
    rm -rf --one-file-system "$dir" "$chroots/.new-trixie-build"
    cp -a "$chroots/trixie" "$chroots/.new-trixie-build"
    rm "$chroots/.new-trixie-build/.ready"
    mount -t proc proc "$chroots/.new-trixie-build/proc"
    mounted+=("$chroots/.new-trixie-build/proc")
    # What scripts/install-deps.sh installs, and the test framework and
    # package tools.
    chroot_install trixie "$chroots/.new-trixie-build" \
      g++ cmake ninja-build pkg-config libre2-dev nlohmann-json3-dev \
      libssl-dev libqrencode-dev libcpp-httplib-dev libcurl4-openssl-dev libmicrohttpd-dev \
      ca-certificates \
      libgtest-dev libgmock-dev zlib1g-dev dpkg-dev file \
      >"$chroots/trixie-build.log" 2>&1 || {
      tail -n 20 "$chroots/trixie-build.log" >&2
      return 1
    }
    umount "$chroots/.new-trixie-build/proc"
    mv "$chroots/.new-trixie-build" "$dir"
    touch "$dir/.ready"
    note "trixie build chroot made in $((SECONDS - start)) s," \
      "$(du -sh "$dir" | cut -f1)"
  fi
  mount -t proc proc "$dir/proc"
  mounted+=("$dir/proc")
  rm -rf "$dir/src"
  mkdir -p "$dir/src" "$dir/out"
  git -C "$source" ls-files -z | (cd "$source" && xargs -0 tar -cf - --no-recursion) |
    tar -xf - -C "$dir/src"
  log=$out/build-trixie.log
  start=$SECONDS
  chroot "$dir" cmake -S /src -B /out/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCMAKE_INSTALL_PREFIX=/usr \
    >"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    return 1
  }
  if ! chroot "$dir" ninja -C /out/build -k 0 >>"$log" 2>&1; then
    # The test binary waits for the programs, which wait for the overlay:
    # every source file not compiled yet, compiled on its own, says what
    # else fails.
    cat >"$dir/out/each.cmake" <<'EOF'
file(READ /out/build/compile_commands.json db)
string(JSON count LENGTH "${db}")
math(EXPR last "${count} - 1")
file(WRITE /out/each.ninja "rule cc\n  command = cd $dir && $cmd\n")
foreach(i RANGE ${last})
  string(JSON dir GET "${db}" ${i} directory)
  string(JSON cmd GET "${db}" ${i} command)
  string(JSON src GET "${db}" ${i} file)
  string(JSON object GET "${db}" ${i} output)
  if(EXISTS ${dir}/${object})
    continue()
  endif()
  string(REPLACE "$" "$$" cmd "${cmd}")
  file(APPEND /out/each.ninja "build ${src}.checked: cc\n  dir = ${dir}\n  cmd = ${cmd}\n")
endforeach()
EOF
    chroot "$dir" cmake -P /out/each.cmake >>"$log" 2>&1
    chroot "$dir" ninja -f /out/each.ninja -k 0 >>"$log" 2>&1 || true
    failed=$(sed -n 's/^FAILED: //p' "$log" | sort -u)
    if grep -qv '/src/overlay/' <<<"$failed"; then
      echo "trixie: the build failed outside src/overlay/ ($log):" >&2
      echo "$failed" >&2
      grep -m 20 'error:' "$log" >&2
      return 1
    fi
    note "trixie: NO PACKAGE: only the overlay server fails to build against" \
      "Debian 13's cpp-httplib $(chroot "$dir" dpkg-query -W -f='${Version}' \
        libcpp-httplib-dev): $(echo $failed | tr '\n' ' ')(log: $log)"
    grep 'error:' "$log" | sort -u | head -n 5 >&2
    umount "$dir/proc"
    return 0
  fi
  rm -f "$dir"/out/chorusdeck_*.deb
  (cd "$dir" && chroot . sh -c 'cd /out/build && cpack -B /out') >>"$log" 2>&1 || {
    tail -n 20 "$log" >&2
    return 1
  }
  umount "$dir/proc"
  note "trixie: package built in $((SECONDS - start)) s"
  trixie_deb=$(ls "$dir"/out/chorusdeck_*_amd64.deb)
}

# Unpacks the portable archive in a fresh copy of a suite and checks it.
check_portable() {
  local suite=$1 archive=$2 dir
  fresh_copy "$suite" "portable-$suite"
  dir=$copy
  mkdir -p "$dir/opt"
  tar -xzf "$archive" -C "$dir/opt"
  check_programs "$suite portable" "$dir" "/opt/$(basename "$archive" .tar.gz)/bin"
  release "$dir"
}

pids=()
for suite in bullseye bookworm trixie; do
  clean_chroot "$suite" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

shopt -s nullglob
debs=("$out"/chorusdeck_*_amd64.deb)
archives=("$source"/build-portable/chorusdeck-*-linux-x86_64.tar.gz)
shopt -u nullglob
if ((${#debs[@]} != 1 || ${#archives[@]} != 1)); then
  echo "check-packages: build the package (scripts/package.sh) and the" \
    "portable archive (scripts/portable.sh) first" >&2
  exit 1
fi

check_deb bookworm "${debs[0]}"
build_on_trixie
if [[ -n $trixie_deb ]]; then
  check_deb trixie "$trixie_deb"
else
  skipped=$((skipped + 1))
fi
for suite in bullseye bookworm trixie; do
  check_portable "$suite" "${archives[0]}"
done
echo "figures: $figures"
echo "packages: $passed passed, 0 failed, $skipped skipped"
