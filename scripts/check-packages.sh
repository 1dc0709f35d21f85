#!/usr/bin/env bash
# Tries the programs where users run them: in clean minimal chroots of
# Debian 11 (bullseye), 12 (bookworm) and 13 (trixie), each a fresh copy,
# as a user who is not root (scripts/lib/chroots.sh):
#   - build-package/chorusdeck_*~deb12_amd64.deb and ~deb13 (scripts/
#     package.sh) installed with apt-get in their own release, and each
#     refused by apt in the other one, with apt's own message;
#   - build-portable/chorusdeck-*-linux-x86_64.tar.gz (scripts/portable.sh)
#     unpacked, with nothing installed, in Debian 11, 12 and 13.
# Each time: no program lacks a library (ldd), `chorusdeck --version`,
# `chorusdeck-login --help` and `printf '!card\n' | chorusdeck-practice`
# succeed, the last with a card dealt. Each package also: lintian of its own
# release finds no error, the programs are hardened (readelf), the
# installed bot names /etc/chorusdeck/strings.json, which adds no prompt,
# and stops with status 1 for want of credentials, and the user service
# does not restart after status 1 or 2 (with its systemd-analyze figure).
# Fails at the first check that does not pass. Times, sizes and lintian's
# remaining tags go to build-package/figures.txt.
#   scripts/check-packages.sh   (scripts/package.sh --check builds, then runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
source=$PWD
source scripts/lib/chroots.sh
chroots_init

passed=0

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
  check_installed "$suite package" "$dir"
  check_hardening "$suite package" "$dir" /usr/bin
  release "$dir"
}

# What only the package brings: the bonus file in /etc, the bot's status
# without credentials, and the user service.
check_installed() {
  local what=$1 dir=$2 output status=0 conffiles unit figure
  output=$(as_user "$dir" /usr/bin/chorusdeck 2>&1) || status=$?
  # As the example deck comes, the bot names it and adds nothing to the
  # built-in prompts.
  if ((status != 1)) ||
    [[ $output != 'Read  0  prompts from `/etc/chorusdeck/strings.json`'$'\n''178  prompts available.'$'\n'* ]]; then
    echo "$what: the bot without credentials (status $status, expected 1) said:" >&2
    echo "$output" >&2
    return 1
  fi
  # A conffile: an upgrade keeps the streamer's edits.
  conffiles=$(chroot "$dir" dpkg-query -W -f='${Conffiles}\n' chorusdeck)
  grep -q '^ /etc/chorusdeck/strings.json ' <<<"$conffiles" || {
    echo "$what: /etc/chorusdeck/strings.json is not a conffile" >&2
    return 1
  }
  unit=$dir/usr/lib/systemd/user/chorusdeck.service
  grep -qx 'RestartPreventExitStatus=1 2' "$unit" || {
    echo "$what: the user service restarts after a credentials or settings error" >&2
    return 1
  }
  # --user wants a runtime folder of the user's own, which root has none of.
  mkdir -p "$scratch/runtime"
  chmod 700 "$scratch/runtime"
  figure=$(XDG_RUNTIME_DIR=$scratch/runtime systemd-analyze security --user \
    --offline=true "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: //p')
  [[ -n $figure ]] || {
    echo "$what: systemd-analyze gave no figure for the user service" >&2
    return 1
  }
  note "$what: the bot names /etc/chorusdeck/strings.json and stops with status 1;" \
    "the user service: RestartPreventExitStatus=1 2, systemd-analyze security $figure"
  passed=$((passed + 1))
}

# Position-independent, bound at load time (bindnow), RELRO, the stack
# protector and the fortified calls, as Debian's hardening flags make them.
check_hardening() {
  local what=$1 dir=$2 bin=$3 program dynamic segments symbols
  for program in chorusdeck chorusdeck-login chorusdeck-practice; do
    # Read whole, not piped to grep -q: under pipefail a reader that stops
    # early would fail the pipe.
    dynamic=$(readelf -d "$dir$bin/$program")
    segments=$(readelf -lW "$dir$bin/$program")
    symbols=$(readelf --dyn-syms -W "$dir$bin/$program")
    if ! { grep -q 'FLAGS_1.*NOW.*PIE' <<<"$dynamic" &&
      grep -q '(FLAGS).*BIND_NOW' <<<"$dynamic" &&
      grep -q GNU_RELRO <<<"$segments" &&
      grep -q ' __stack_chk_fail' <<<"$symbols" &&
      grep -q ' __[a-z]*_chk' <<<"$symbols"; }; then
      echo "$what: $bin/$program is not hardened (PIE, bindnow, RELRO, stack" \
        "protector, fortify):" >&2
      grep FLAGS <<<"$dynamic" >&2 || true
      return 1
    fi
  done
  echo "$what: PIE, bindnow, RELRO, stack protector, fortify: ok"
  passed=$((passed + 1))
}

# apt in a fresh copy of `suite` must refuse the package of another
# release, naming the base-files range of that release.
refused_deb() {
  local suite=$1 deb=$2 wrong=$3 dir log
  fresh_copy "$suite" "refused-$suite"
  dir=$copy
  cp "$deb" "$dir/tmp/"
  log=$out/refused-$suite.log
  if chroot_install "$suite" "$dir" "/tmp/$(basename "$deb")" >"$log" 2>&1; then
    echo "$suite: apt-get installed $(basename "$deb"), made for another release" >&2
    return 1
  fi
  grep -q "Depends: base-files (.*) but ${wrong}[.0-9a-z+~]* is to be installed" "$log" || {
    echo "$suite: apt refused $(basename "$deb") without naming the release:" >&2
    tail -n 20 "$log" >&2
    return 1
  }
  note "$suite: apt refuses $(basename "$deb"):" \
    "$(grep -m 1 'Depends: base-files' "$log" | sed 's/^ *//')"
  passed=$((passed + 1))
  release "$dir"
}

# Lintian (`how` names which), run by the command that follows, if any, on
# the copy of the package in its /tmp: no error; the other tags noted.
lint_deb() {
  local deb=$1 how=$2 path=$1 tags
  shift 2
  (($#)) && path=/tmp/$(basename "$deb")
  tags=$("$@" lintian --pedantic "$path" 2>&1 | grep -v '^running with root privileges' || true)
  if grep -q '^E:' <<<"$tags"; then
    echo "$(basename "$deb"): $how finds errors:" >&2
    echo "$tags" >&2
    return 1
  fi
  note "$(basename "$deb"): $how: no error;" \
    "$(if [[ -n $tags ]]; then echo "$tags" | tr '\n' ';'; else echo 'no tag'; fi)"
  passed=$((passed + 1))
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

# Those of this version: a folder may hold older ones too.
version=$(sed -n 's/^project(chorusdeck VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
deb12=$out/chorusdeck_$version~deb12_amd64.deb
deb13=$out/chorusdeck_$version~deb13_amd64.deb
archive=$source/build-portable/chorusdeck-$version-linux-x86_64.tar.gz
for file in "$deb12" "$deb13" "$archive"; do
  [[ -f $file ]] || {
    echo "check-packages: no $file: build the packages (scripts/package.sh)" \
      "and the portable archive (scripts/portable.sh) first" >&2
    exit 1
  }
done

check_deb bookworm "$deb12"
check_deb trixie "$deb13"
refused_deb trixie "$deb12" 13
refused_deb bookworm "$deb13" 12
lint_deb "$deb12" "lintian $(lintian --version | sed 's/^Lintian v//'), this machine's"
build_chroot trixie
cp "$deb13" "$build_dir/tmp/"
lint_deb "$deb13" "lintian $(chroot "$build_dir" lintian --version | sed 's/^Lintian v//'), Debian 13's" \
  chroot "$build_dir"
umount "$build_dir/proc"
for suite in bullseye bookworm trixie; do
  check_portable "$suite" "$archive"
done
echo "figures: $figures"
echo "checks: $passed passed, 0 failed"
