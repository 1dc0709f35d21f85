# What the program is made of, shared by the main build and the fuzz build
# (fuzz/): the library of everything but the executables' main files, and
# the packages it links. A new source file must be named here; nothing is
# picked up by a pattern, so none is left out (or in) silently.

set(CHORUSDECK_CORE_SOURCES
    src/api/api.cc
    src/api/helix.cc
    src/api/rewards.cc
    src/auth/identity.cc
    src/auth/store.cc
    src/auth/upkeep.cc
    src/card/card.cc
    src/chat/bot_settings.cc
    src/chat/connection.cc
    src/chat/eventsub/message.cc
    src/chat/eventsub/recent_ids.cc
    src/chat/eventsub/reward.cc
    src/chat/eventsub/sender.cc
    src/chat/eventsub/session.cc
    src/chat/eventsub/transport.cc
    src/chat/eventsub/settings.cc
    src/chat/eventsub/websocket.cc
    src/chat/cooldown.cc
    src/chat/handler.cc
    src/chat/irc/reader.cc
    src/chat/line_reader.cc
    src/chat/net.cc
    src/chat/reply_desk.cc
    src/chat/run.cc
    src/chat/tags.cc
    src/console/console.cc
    src/credentials/credentials.cc
    src/deck/deck.cc
    src/deck/prompts.cc
    src/dock/token.cc
    src/history/history.cc
    src/http/answer.cc
    src/http/http.cc
    src/instance/instance_lock.cc
    src/jsonfile/jsonfile.cc
    src/login/login.cc
    src/overlay/card_feed.cc
    src/overlay/overlay_address.cc
    src/overlay/overlay_key.cc
    src/place/place.cc
    src/settings/settings.cc
    src/startup/startup_settings.cc
    src/times/times.cc)

# The operating system's module: one implementation of its headers per
# system, the only sources that differ between the two, and what both
# share written once.
set(CHORUSDECK_OS_SOURCES src/os/fd.cc src/os/files.cc src/os/net.cc src/os/process.cc)
list(APPEND CHORUSDECK_CORE_SOURCES ${CHORUSDECK_OS_SOURCES})
set(CHORUSDECK_OS_POSIX_SOURCES src/os/fd_posix.cc src/os/files_posix.cc
    src/os/net_posix.cc src/os/process_posix.cc src/os/terminal_posix.cc)
set(CHORUSDECK_OS_WINDOWS_SOURCES src/os/fd_windows.cc src/os/files_windows.cc
    src/os/net_windows.cc src/os/process_windows.cc src/os/terminal_windows.cc
    src/os/windows_text.cc)
if(WIN32)
  list(APPEND CHORUSDECK_CORE_SOURCES ${CHORUSDECK_OS_WINDOWS_SOURCES})
else()
  list(APPEND CHORUSDECK_CORE_SOURCES ${CHORUSDECK_OS_POSIX_SOURCES})
endif()

# The overlay's server, a library of its own with libmicrohttpd
# (CHORUSDECK_OVERLAY_LIBRARIES), so that only the bot links them.
set(CHORUSDECK_OVERLAY_POSIX_SOURCES src/os/http_wait_posix.cc)
set(CHORUSDECK_OVERLAY_WINDOWS_SOURCES src/os/http_wait_windows.cc)
set(CHORUSDECK_OVERLAY_SOURCES src/overlay/overlay.cc src/dock/api.cc src/dock/dock.cc)
if(WIN32)
  list(APPEND CHORUSDECK_OVERLAY_SOURCES ${CHORUSDECK_OVERLAY_WINDOWS_SOURCES})
else()
  list(APPEND CHORUSDECK_OVERLAY_SOURCES ${CHORUSDECK_OVERLAY_POSIX_SOURCES})
endif()

# Finds the packages and sets CHORUSDECK_CORE_LIBRARIES to the targets the
# library links (and CHORUSDECK_OVERLAY_LIBRARIES to the overlay's): on Windows from the prefix of scripts/windows-deps.sh,
# elsewhere from this machine's packages.
macro(chorusdeck_find_dependencies)
  if(WIN32)
    chorusdeck_find_windows_dependencies()
  else()
    chorusdeck_find_system_dependencies()
  endif()
endmacro()

# Windows (cmake/mingw-w64.cmake, scripts/build-windows.sh): every library
# static, from the prefix the toolchain searches (libcurl built there with
# HTTP and OpenSSL only); cpp-httplib, for the tests and benchmarks, as its
# single header there. The system's headers are those of Windows 10 and later,
# without the parts of windows.h the program does not use and without its
# min and max macros, which break std::min and std::max.
macro(chorusdeck_find_windows_dependencies)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  # A library's .a, never the import library of a DLL (but Windows' own).
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)  # the overlay
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)  # with ws2_32 and crypt32, which it needs
  find_package(Threads REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  # Not the program's: the tests' and benchmarks' HTTP peer.
  find_path(CHORUSDECK_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(chorusdeck_httplib INTERFACE)
  target_include_directories(chorusdeck_httplib INTERFACE ${CHORUSDECK_HTTPLIB_INCLUDE_DIR})
  target_compile_definitions(chorusdeck_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(chorusdeck_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32
                        crypt32 Threads::Threads)
  chorusdeck_static_curl()  # the identity client
  chorusdeck_wslay()
  # Its byte-order calls come from Winsock: after it on the link line.
  target_link_libraries(chorusdeck_wslay INTERFACE ws2_32)
  # Windows' own: sockets (libmicrohttpd's too), the network interfaces,
  # the certificate stores, random bytes, the registry and security, the
  # user's folders, the shell's, and windows (is the console's shown).
  set(CHORUSDECK_WINDOWS_LIBRARIES ws2_32 iphlpapi crypt32 bcrypt advapi32 userenv shell32
      user32)
  set(CHORUSDECK_CORE_LIBRARIES
      nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads PkgConfig::QRENCODE ${CHORUSDECK_CURL}
      chorusdeck_wslay ${CHORUSDECK_WINDOWS_LIBRARIES})
  # After libmicrohttpd, which comes after the core's on the link line.
  set(CHORUSDECK_OVERLAY_LIBRARIES PkgConfig::MICROHTTPD ws2_32)
endmacro()

# This machine's packages. With CHORUSDECK_STATIC (the portable build,
# scripts/portable.sh) every library is linked in from its .a, the C library
# too.
macro(chorusdeck_find_system_dependencies)
  if(CHORUSDECK_STATIC)
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    add_link_options(-static)
  endif()
  find_package(PkgConfig REQUIRED)
  # Not the programs': the tests and fuzzers that hold the hand matchers to
  # the line patterns compile them with it.
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)  # the overlay
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  # The identity client. The portable build's libcurl is built by
  # scripts/portable.sh (HTTP and OpenSSL only): Debian's static one needs
  # libraries Debian ships only shared (Kerberos, LDAP).
  if(CHORUSDECK_STATIC)
    chorusdeck_static_curl()
  else()
    pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
    set(CHORUSDECK_CURL PkgConfig::CURL)
  endif()
  chorusdeck_wslay()
  set(CHORUSDECK_CORE_LIBRARIES
      nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads PkgConfig::QRENCODE ${CHORUSDECK_CURL}
      chorusdeck_wslay)
  set(CHORUSDECK_OVERLAY_LIBRARIES PkgConfig::MICROHTTPD)
endmacro()

# A static libcurl and what it links, as its pkg-config file names them, in
# CHORUSDECK_CURL.
macro(chorusdeck_static_curl)
  pkg_check_modules(CURL REQUIRED libcurl)
  add_library(chorusdeck_curl INTERFACE)
  target_include_directories(chorusdeck_curl INTERFACE ${CURL_STATIC_INCLUDE_DIRS})
  target_compile_definitions(chorusdeck_curl INTERFACE CURL_STATICLIB)
  target_link_libraries(chorusdeck_curl INTERFACE ${CURL_STATIC_LDFLAGS})
  set(CHORUSDECK_CURL chorusdeck_curl)
endmacro()

# wslay, the WebSocket framing of the EventSub transport, as the target
# chorusdeck_wslay. Debian's package has no pkg-config file and no static
# library: the portable and Windows builds make their .a from its source
# (scripts/portable.sh, scripts/windows-deps.sh), found the same way.
macro(chorusdeck_wslay)
  find_path(CHORUSDECK_WSLAY_INCLUDE_DIR wslay/wslay.h REQUIRED)
  # Its own CMake build names the static library wslay_static.
  find_library(CHORUSDECK_WSLAY_LIBRARY NAMES wslay wslay_static REQUIRED)
  if(NOT TARGET chorusdeck_wslay)
    add_library(chorusdeck_wslay INTERFACE)
    target_include_directories(chorusdeck_wslay INTERFACE ${CHORUSDECK_WSLAY_INCLUDE_DIR})
    target_link_libraries(chorusdeck_wslay INTERFACE ${CHORUSDECK_WSLAY_LIBRARY})
  endif()
endmacro()
