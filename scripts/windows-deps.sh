#!/usr/bin/env bash
# Builds the libraries of the Windows build, for x86_64-w64-mingw32, into
# one prefix: build-windows/deps/prefix, with include/, lib/ (static
# libraries only) and lib/pkgconfig/. Debian ships none of them built for
# Windows, so each is built here from its Debian source package (apt-get
# source through an apt state of its own in build-windows/deps/apt/, the
# release's suites with its security updates, the downloads in
# build-windows/deps/src/):
#   OpenSSL        static, without tests or the openssl tool
#   qrencode       without its tool or PNG
#   libmicrohttpd  the overlay's server: static, W32 threads, no HTTPS
#   GoogleTest     and GoogleMock, from /usr/src/googletest (libgtest-dev)
#   nlohmann/json  headers, copied from nlohmann-json3-dev
#   libcurl        the identity client: static, HTTP and HTTPS only, with
#                  the OpenSSL above and no trust store of its own
#   wslay          the EventSub transport's WebSocket framing: static, its
#                  own CMake build (which finds winsock2.h)
#   cpp-httplib    the single header httplib.h of its source package, for
#                  the tests and benchmarks (Debian's /usr/include one is a
#                  split header that needs its .so)
# Each library is built only when its output is missing: a second run takes
# seconds. Delete build-windows/deps/ to start afresh, or one library's
# output in the prefix to build it again.
#   scripts/windows-deps.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
. scripts/lib/sources.sh
. /etc/os-release
deps=$PWD/build-windows/deps
prefix=$deps/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
sources_init windows-deps "$deps" "$VERSION_CODENAME" "$VERSION_CODENAME-updates" \
  "$VERSION_CODENAME-security"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig

# run NAME COMMAND...: the command's output goes to build-windows/deps/NAME.log,
# shown when it fails.
run() {
  local name=$1
  shift
  if ! "$@" >>"$deps/$name.log" 2>&1; then
    echo "windows-deps: $name did not build ($*):" >&2
    tail -n 30 "$deps/$name.log" >&2
    exit 1
  fi
}
# cmake_build NAME SOURCE OPTIONS...: configures, builds and installs a CMake
# project for Windows into the prefix.
cmake_build() {
  local name=$1 source=$2
  shift 2
  rm -rf "${deps:?}/$name" "$deps/$name.log"
  run "$name" cmake -S "$source" -B "$deps/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -Wno-dev "$@"
  run "$name" ninja -C "$deps/$name" install
}
# timed NAME: notes how long the library took, for the summary at the end.
built=()
started=$SECONDS
timed() { built+=("$1 $((SECONDS - started)) s"); started=$SECONDS; }

# OpenSSL. Its configuration directory is the one upstream gives Windows
# builds (only an administrator can write there), not a path of this
# machine that would mean some folder on the user's drive; and it loads no
# modules (no-dso), so no such path matters either.
if [[ ! -e $prefix/lib/libssl.a ]]; then
  fetch openssl
  unpack openssl "$deps/src/openssl"
  rm -rf "$deps/openssl" "$deps/openssl.log"
  mkdir -p "$deps/openssl"
  (cd "$deps/openssl" &&
    run openssl "$deps/src/openssl/Configure" mingw64 no-shared no-tests no-dso \
      --prefix="$prefix" --libdir=lib --openssldir="C:/Program Files/Common Files/SSL" \
      CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres &&
    run openssl make -j"$jobs" build_libs &&
    run openssl make install_dev)
  timed openssl
fi

# qrencode, without its command-line tool or PNG output.
if [[ ! -e $prefix/lib/libqrencode.a ]]; then
  fetch qrencode
  unpack qrencode "$deps/src/qrencode"
  cmake_build qrencode "$deps/src/qrencode" -DWITH_TOOLS=NO -DWITHOUT_PNG=YES
  timed qrencode
fi

# libmicrohttpd, the overlay's server: plain HTTP on this machine only, so
# no HTTPS (GnuTLS has no Windows build here either); Windows' own threads
# and its select() and WSAPoll().
if [[ ! -e $prefix/lib/libmicrohttpd.a ]]; then
  fetch libmicrohttpd
  unpack libmicrohttpd "$deps/src/libmicrohttpd"
  rm -rf "$deps/libmicrohttpd" "$deps/libmicrohttpd.log"
  mkdir -p "$deps/libmicrohttpd"
  (cd "$deps/libmicrohttpd" &&
    run libmicrohttpd "$deps/src/libmicrohttpd/configure" --host=$host \
      CC=$host-gcc-posix --prefix="$prefix" --libdir="$prefix/lib" --enable-static \
      --disable-shared --disable-https --without-gnutls --disable-curl --disable-doc \
      --disable-examples --enable-poll=yes &&
    run libmicrohttpd make -j"$jobs" -C src/microhttpd &&
    run libmicrohttpd make -C src/microhttpd install &&
    run libmicrohttpd make -C src/include install &&
    run libmicrohttpd make install-pkgconfigDATA)
  # Its pkg-config file leaves out the library a static build needs, and
  # libtool's file would only mislead.
  sed -i 's/^Libs.private:.*/Libs.private: -lws2_32/' "$prefix/lib/pkgconfig/libmicrohttpd.pc"
  rm -f "$prefix/lib/libmicrohttpd.la"
  timed libmicrohttpd
fi

# libcurl: HTTP and HTTPS only, through the OpenSSL above; no compression,
# HTTP/2, IDN, SSH or Kerberos; no trust store of its own, as the program
# hands it the system's (the ROOT store) itself.
if [[ ! -e $prefix/lib/libcurl.a ]]; then
  fetch curl
  unpack curl "$deps/src/curl"
  cmake_build curl "$deps/src/curl" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_COOKIES=ON
  timed curl
fi

# wslay: its five C files, as a static library; its CMake build finds
# winsock2.h (HAVE_WINSOCK2_H) for the byte order functions.
if [[ ! -e $prefix/lib/libwslay.a && ! -e $prefix/lib/libwslay_static.a ]]; then
  fetch wslay
  unpack wslay "$deps/src/wslay"
  cmake_build wslay "$deps/src/wslay" -DWSLAY_STATIC=ON -DWSLAY_SHARED=OFF \
    -DWSLAY_EXAMPLES=OFF -DWSLAY_TESTS=OFF
  timed wslay
fi

# GoogleTest and GoogleMock, from the sources libgtest-dev installs.
if [[ ! -e $prefix/lib/libgmock.a ]]; then
  cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  timed googletest
fi

# nlohmann/json: the headers, its pkg-config file and its CMake package
# (whose paths are relative to where it lies, so it serves from the prefix).
if [[ ! -e $prefix/include/nlohmann/json.hpp ]]; then
  rm -rf "$prefix/include/nlohmann.new"
  cp -r /usr/include/nlohmann "$prefix/include/nlohmann.new"
  mkdir -p "$prefix/share/cmake"
  rm -rf "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev | sed 's/-[^-]*$//')
  cat >"$prefix/lib/pkgconfig/nlohmann_json.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: nlohmann_json
Description: JSON for Modern C++
Version: $version
Cflags: -I\${includedir}
EOF
  mv "$prefix/include/nlohmann.new" "$prefix/include/nlohmann"
  timed nlohmann_json
fi

# cpp-httplib: its single header, with Debian's patches. Its pkg-config file
# names the features this build uses: HTTPS with OpenSSL.
if [[ ! -e $prefix/include/httplib.h ]]; then
  fetch cpp-httplib
  unpack cpp-httplib "$deps/src/cpp-httplib"
  version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$deps/src/cpp-httplib/httplib.h")
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $version
Requires: openssl
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF
  cp "$deps/src/cpp-httplib/httplib.h" "$prefix/include/httplib.h.new"
  mv "$prefix/include/httplib.h.new" "$prefix/include/httplib.h"
  timed cpp-httplib
fi

if ((${#built[@]})); then
  printf 'windows-deps: built %s\n' "${built[@]}"
fi
