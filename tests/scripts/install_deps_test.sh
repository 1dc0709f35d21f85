#!/usr/bin/env bash
# scripts/install-deps.sh against stand-ins for dpkg-query (the packages in
# $MISSING are not installed), apt-get (it only notes its arguments) and
# sudo, with only those and the shell on PATH. As another user than root
# (nobody, when the test runs as root) it names the missing packages and
# the command to run as root, calls no apt-get and fails; with nothing
# missing it says nothing and succeeds; as root it installs what is missing.
#   tests/scripts/install_deps_test.sh SCRIPT
set -euo pipefail
script=$1
setpriv=$(command -v setpriv)
timeout=$(command -v timeout)
# A folder every user can enter: nobody runs the copy of the script in it.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
chmod 0755 "$dir"
cp "$script" "$dir/install-deps.sh"
mkdir "$dir/bin" "$dir/sudo"
for tool in env bash grep; do ln -s "$(command -v "$tool")" "$dir/bin/$tool"; done
cat >"$dir/bin/dpkg-query" <<'STUB'
#!/bin/bash
for p in $MISSING; do [[ $p == "${!#}" ]] && exit 1; done
printf 'install ok installed'
STUB
cat >"$dir/bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $*" >>"$LOG"
STUB
printf '#!/bin/bash\nexit 1\n' >"$dir/sudo/sudo"
chmod 0755 "$dir"/bin/* "$dir"/sudo/*

failures=0
# check NAME USER PATH MISSING STATUS OUT ERR APT: one run of the script
# as USER (root, or other), compared with what it must do.
check() {
  local name=$1 user=$2 path=$3 missing=$4 status=$5 out=$6 err=$7 apt=$8
  local -a as=()
  if [[ $user == other && $EUID == 0 ]]; then
    as=("$setpriv" --reuid=65534 --regid=65534 --clear-groups --)
  fi
  : >"$dir/log"
  chmod 0666 "$dir/log"
  local got=0
  env -i PATH="$path" MISSING="$missing" LOG="$dir/log" \
    "$timeout" 30 "${as[@]}" "$dir/install-deps.sh" >"$dir/out" 2>"$dir/err" || got=$?
  local gotOut gotErr gotApt
  gotOut=$(cat "$dir/out")
  gotErr=$(cat "$dir/err")
  gotApt=$(cat "$dir/log")
  if [[ $got != "$status" || $gotOut != "$out" || $gotErr != "$err" || $gotApt != "$apt" ]]; then
    echo "FAILED: $name"
    echo "  status $got, expected $status"
    echo "  out: $gotOut"
    echo "  expected: $out"
    echo "  err: $gotErr"
    echo "  expected: $err"
    echo "  apt-get: $gotApt"
    echo "  expected: $apt"
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

check "another user, one package missing, sudo there" other "$dir/sudo:$dir/bin" \
  libqrencode-dev 1 "" \
  "install-deps: these packages are missing: libqrencode-dev
Installing them needs root: run this command, then try again.
  sudo apt-get install libqrencode-dev" ""
check "another user, two packages missing, no sudo" other "$dir/bin" \
  "libqrencode-dev libssl-dev" 1 "" \
  "install-deps: these packages are missing: libssl-dev libqrencode-dev
Installing them needs root: run this command, then try again.
  su -c 'apt-get install libssl-dev libqrencode-dev'" ""
check "another user, nothing missing" other "$dir/sudo:$dir/bin" "" 0 "" "" ""
if [[ $EUID == 0 ]]; then
  check "root, one package missing" root "$dir/bin" libqrencode-dev 0 \
    "installing: libqrencode-dev" "" \
    "apt-get update -qq
apt-get install -y -qq --no-install-recommends libqrencode-dev"
else
  echo "skipped: root, one package missing (not root)"
fi
exit $((failures > 0))
