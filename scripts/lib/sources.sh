# Fetches and unpacks Debian source packages of this machine's release,
# with apt-get source through an apt state of its own (so this machine's
# apt setup is left as it is). Sourced by scripts/portable.sh and
# scripts/windows-deps.sh:
#   sources_init WHO DIR [SUITE...]   the apt state in DIR/apt, the
#                                     downloads in DIR/src; the suites
#                                     (default: the release's own) as this
#                                     machine's apt sources serve them;
#                                     WHO names the caller in messages
#   fetch PACKAGE                     its upstream tarball, and Debian's
#                                     part when there is one
#   unpack PACKAGE DIR                the upstream tree with Debian's
#                                     patches applied, once
# Expects set -euo pipefail.

# The archive that serves SUITE in this machine's apt sources (one-line and
# deb822 formats), or nothing. With no SUITE: its first archive.
sources_archive() {
  local suite=${1:-} f
  for f in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    if [[ $f == *.sources ]]; then
      # deb822: one stanza per source, ended by a blank line.
      awk -v want="$suite" '
        function flush() {
          if (types ~ /(^| )deb( |$)/ && uri != "" && (want == "" || (" " suites " ") ~ (" " want " ")))
            print uri
          types = ""; uri = ""; suites = ""
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
        /^URIs:/ { sub(/^URIs:[ \t]*/, ""); split($0, u, /[ \t]+/); uri = u[1] }
        /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
        END { flush() }' "$f"
    else
      sed -n 's/^deb  *\(\[[^]]*\] *\)\{0,1\}\([^ ]*\)  *\([^ ]*\).*/\2 \3/p' "$f" |
        awk -v want="$suite" 'want == "" || $2 == want { print $1 }'
    fi
  done | awk 'NR == 1'
}

sources_init() {
  sources_who=$1
  mkdir -p "$2/src" "$2/apt/parts"
  sources_dir=$(cd "$2" && pwd)
  shift 2
  # shellcheck disable=SC1091
  . /etc/os-release
  sources_suites=("$@")
  ((${#sources_suites[@]})) || sources_suites=("$VERSION_CODENAME")
  sources_apt=(-o "Dir::Etc::SourceList=$sources_dir/apt/sources.list"
    -o "Dir::Etc::SourceParts=$sources_dir/apt/parts" -o "Dir::State::Lists=$sources_dir/apt/lists"
    -o "Dir::Cache=$sources_dir/apt/cache" -q)
}

# The upstream tarball of PACKAGE already fetched (not its signature).
sources_orig() {
  compgen -G "$sources_dir/src/${1}_*.orig.tar.*" | grep -v '\.asc$' | sort -V | tail -n 1
}

fetch() {
  local package=$1 suite archive list=()
  [[ -n $(sources_orig "$package" || true) ]] && return
  if [[ ! -e $sources_dir/apt/lists/.fetched ]]; then
    mkdir -p "$sources_dir/apt/lists/partial" "$sources_dir/apt/cache/archives/partial"
    for suite in "${sources_suites[@]}"; do
      archive=$(sources_archive "$suite")
      # The release's own suite from the first archive, as the machine's
      # sources may name it otherwise; other suites only where served.
      if [[ -z $archive && $suite == "$VERSION_CODENAME" ]]; then
        archive=$(sources_archive)
      fi
      [[ -n $archive ]] && list+=("deb-src $archive $suite main")
    done
    if ((${#list[@]} == 0)); then
      echo "$sources_who: no Debian archive in this machine's apt sources" >&2
      exit 1
    fi
    printf '%s\n' "${list[@]}" >"$sources_dir/apt/sources.list"
    apt-get "${sources_apt[@]}" update >/dev/null
    touch "$sources_dir/apt/lists/.fetched"
  fi
  # apt checks every file against the archive's signed index. Debian's part
  # of qrencode 4.1.1 may be missing from the archive: the upstream tarball
  # suffices (that part holds no patches to the library).
  (cd "$sources_dir/src" && apt-get "${sources_apt[@]}" source --download-only "$package") \
    >"$sources_dir/src/$package.log" 2>&1 || true
  [[ -n $(sources_orig "$package" || true) ]] || {
    echo "$sources_who: cannot fetch the source of $package:" >&2
    cat "$sources_dir/src/$package.log" >&2
    exit 1
  }
}

unpack() {
  local package=$1 dir=$2 debian
  [[ -e $dir/.unpacked ]] && return
  rm -rf "$dir" "$dir.new"
  mkdir -p "$dir.new"
  tar -xf "$(sources_orig "$package")" -C "$dir.new" --strip-components=1
  debian=$(compgen -G "$sources_dir/src/${package}_*.debian.tar.*" | sort -V | tail -n 1 || true)
  if [[ -n $debian ]]; then
    tar -xf "$debian" -C "$dir.new"
    if [[ -e $dir.new/debian/patches/series ]]; then
      while read -r patch _; do
        [[ -z $patch || $patch == \#* ]] && continue
        patch -d "$dir.new" -p1 --quiet <"$dir.new/debian/patches/$patch"
      done <"$dir.new/debian/patches/series"
    fi
  fi
  mv "$dir.new" "$dir"
  touch "$dir/.unpacked"
}
