#!/usr/bin/env bash
# Builds the portable Linux build: build-portable/chorusdeck-<version>-linux-x86_64.tar.gz,
# the three programs linked statically (the C library included, so they
# need nothing but the kernel and run on older systems than this one), with
# the README, the licence and the user service.
# The libraries come from this machine's Debian packages (their .a files),
# but for four, built here from their Debian source packages: qrencode and
# wslay, which Debian ships only shared; libmicrohttpd, whose static library needs
# GnuTLS's, which Debian does not ship (built without HTTPS); and libcurl,
# whose static library needs Kerberos' and LDAP's, which Debian ships only
# shared (built for HTTP and HTTPS alone, with OpenSSL). The source
# packages are fetched once, with apt-get source (through an apt state of
# their own in build-portable/apt/, so this machine's apt setup is left as
# it is), into build-portable/src/.
#   scripts/portable.sh
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --dev
out=$PWD/build-portable
mkdir -p "$out/src"

# The source packages of this machine's release (scripts/lib/sources.sh).
. scripts/lib/sources.sh
sources_init portable "$out"
fetch qrencode
fetch curl
fetch libmicrohttpd
fetch wslay
unpack qrencode "$out/src/qrencode"
unpack curl "$out/src/curl"
unpack libmicrohttpd "$out/src/libmicrohttpd"
unpack wslay "$out/src/wslay"

# qrencode as a static library, without its command-line tool.
cmake -S "$out/src/qrencode" -B "$out/qrencode" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DWITH_TOOLS=NO -DWITHOUT_PNG=YES \
  -DCMAKE_INSTALL_PREFIX="$out/prefix" -DCMAKE_INSTALL_LIBDIR=lib -Wno-dev >/dev/null
ninja -C "$out/qrencode" install >/dev/null

# wslay (the EventSub transport's WebSocket framing) as a static library.
cmake -S "$out/src/wslay" -B "$out/wslay" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWSLAY_STATIC=ON -DWSLAY_SHARED=OFF -DWSLAY_EXAMPLES=OFF -DWSLAY_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$out/prefix" -DCMAKE_INSTALL_LIBDIR=lib -Wno-dev >/dev/null
ninja -C "$out/wslay" install >/dev/null

# libmicrohttpd (the overlay's server) as a static library without HTTPS:
# Debian's own build links GnuTLS, which ships no static library, and the
# overlay serves plain HTTP on this machine only.
if [[ ! -e $out/prefix/lib/libmicrohttpd.a ]]; then
  (cd "$out/src/libmicrohttpd" &&
    ./configure --prefix="$out/prefix" --libdir="$out/prefix/lib" --enable-static \
      --disable-shared --disable-https --disable-curl --disable-doc \
      --disable-examples --disable-tools --without-gnutls >"$out/libmicrohttpd.log" 2>&1 &&
    make -j"$(nproc)" >>"$out/libmicrohttpd.log" 2>&1 &&
    make install >>"$out/libmicrohttpd.log" 2>&1) || {
    echo "portable: libmicrohttpd did not build:" >&2
    tail -n 20 "$out/libmicrohttpd.log" >&2
    exit 1
  }
fi

# libcurl, the identity client: HTTP and HTTPS only, with this machine's
# OpenSSL; no compression, HTTP/2, IDN, SSH or Kerberos; no trust store of
# its own, as the program hands it the system's itself.
if [[ ! -e $out/prefix/lib/libcurl.a ]]; then
  cmake -S "$out/src/curl" -B "$out/curl" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_COOKIES=ON -DCMAKE_INSTALL_PREFIX="$out/prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -Wno-dev >"$out/curl.log" 2>&1 &&
    ninja -C "$out/curl" install >>"$out/curl.log" 2>&1 || {
    echo "portable: libcurl did not build:" >&2
    tail -n 20 "$out/curl.log" >&2
    exit 1
  }
  # Its CMake build writes the compiler's own libraries into its pkg-config
  # file, the shared libgcc_s among them, which a static link cannot take.
  sed -i -E 's/ -l(gcc_s|gcc|c)( |$)/\2/g; s/ -l(gcc_s|gcc|c)( |$)/\2/g' \
    "$out/prefix/lib/pkgconfig/libcurl.pc"
fi

version=$(sed -n 's/^project(chorusdeck VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
name=chorusdeck-$version-linux-x86_64
# Configured afresh each time: a cached library path must not outlive the
# libraries built above.
rm -f "$out/build/CMakeCache.txt"
PKG_CONFIG_PATH=$out/prefix/lib/pkgconfig cmake -S . -B "$out/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$out/prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
  -DCHORUSDECK_TESTS=OFF -DCHORUSDECK_WERROR=ON -DCHORUSDECK_STATIC=ON >/dev/null
# The linker's warnings about getaddrinfo and dlopen in a static program
# are expected: name lookups read /etc/hosts and DNS, and OpenSSL loads no
# modules.
ninja -C "$out/build" chorusdeck chorusdeck-login chorusdeck-practice

rm -rf "${out:?}/$name" "$out/$name.tar.gz"
mkdir -p "$out/$name/bin"
for program in chorusdeck chorusdeck-login chorusdeck-practice; do
  strip -o "$out/$name/bin/$program" "$out/build/$program"
done
cp README.md LICENSE packaging/chorusdeck.service "$out/$name/"
tar -czf "$out/$name.tar.gz" -C "$out" --owner=0 --group=0 "$name"
ls -l "$out/$name.tar.gz"
