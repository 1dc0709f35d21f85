# What the program is made of, shared by the main build and the fuzz build
# (fuzz/): the library of everything but the executables' main files, and
# the packages it links. A new source file must be named here; nothing is
# picked up by a pattern, so none is left out (or in) silently.

set(CHORUSDECK_CORE_SOURCES
    src/auth/identity.cc
    src/auth/store.cc
    src/auth/upkeep.cc
    src/chat/bot_settings.cc
    src/chat/card.cc
    src/chat/connection.cc
    src/chat/cooldown.cc
    src/chat/handler.cc
    src/chat/line_reader.cc
    src/chat/net.cc
    src/chat/reply_guard.cc
    src/chat/run.cc
    src/chat/tags.cc
    src/console/console.cc
    src/credentials/credentials.cc
    src/deck/deck.cc
    src/deck/prompts.cc
    src/history/history.cc
    src/instance/instance_lock.cc
    src/jsonfile/jsonfile.cc
    src/login/login.cc
    src/overlay/card_feed.cc
    src/overlay/overlay.cc
    src/overlay/overlay_key.cc
    src/settings/settings.cc
    src/times/times.cc)

# The operating system's module: one implementation of its headers per
# system, the only sources that differ between the two.
set(CHORUSDECK_OS_POSIX_SOURCES src/os/fd_posix.cc src/os/files_posix.cc
    src/os/net_posix.cc src/os/process_posix.cc src/os/console_posix.cc)
set(CHORUSDECK_OS_WINDOWS_SOURCES src/os/fd_windows.cc src/os/files_windows.cc
    src/os/net_windows.cc src/os/process_windows.cc src/os/console_windows.cc
    src/os/windows_text.cc)
if(WIN32)
  list(APPEND CHORUSDECK_CORE_SOURCES ${CHORUSDECK_OS_WINDOWS_SOURCES})
else()
  list(APPEND CHORUSDECK_CORE_SOURCES ${CHORUSDECK_OS_POSIX_SOURCES})
endif()

# Finds the packages and sets CHORUSDECK_CORE_LIBRARIES to the targets the
# library links: on Windows from the prefix of scripts/windows-deps.sh,
# elsewhere from this machine's packages.
macro(chorusdeck_find_dependencies)
  if(WIN32)
    chorusdeck_find_windows_dependencies()
  else()
    chorusdeck_find_system_dependencies()
  endif()
endmacro()

# Windows (cmake/mingw-w64.cmake, scripts/build-windows.sh): every library
# static, from the prefix the toolchain searches; cpp-httplib as its single
# header there. The system's headers are those of Windows 10 and later,
# without the parts of windows.h the program does not use and without its
# min and max macros, which break std::min and std::max.
macro(chorusdeck_find_windows_dependencies)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  # A library's .a, never the import library of a DLL (but Windows' own).
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS TRUE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)  # the overlay
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)  # with ws2_32 and crypt32, which it needs
  find_package(Threads REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  # The overlay and the identity client.
  find_path(CHORUSDECK_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(chorusdeck_httplib INTERFACE)
  target_include_directories(chorusdeck_httplib INTERFACE ${CHORUSDECK_HTTPLIB_INCLUDE_DIR})
  target_compile_definitions(chorusdeck_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(chorusdeck_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32
                        crypt32 Threads::Threads)
  set(CHORUSDECK_HTTPLIB chorusdeck_httplib)
  # Windows' own: sockets (libmicrohttpd's too), the network interfaces,
  # the certificate stores, random bytes, the registry and security, the
  # user's folders, and the shell's.
  set(CHORUSDECK_WINDOWS_LIBRARIES ws2_32 iphlpapi crypt32 bcrypt advapi32 userenv shell32)
  set(CHORUSDECK_CORE_LIBRARIES
      PkgConfig::RE2 nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads PkgConfig::QRENCODE PkgConfig::MICROHTTPD ${CHORUSDECK_HTTPLIB}
      ${CHORUSDECK_WINDOWS_LIBRARIES})
endmacro()

# This machine's packages. With CHORUSDECK_STATIC (the portable build,
# scripts/portable.sh) every library is linked in from its .a, the C library
# too, and cpp-httplib is used as the single header of its source package,
# found in CHORUSDECK_HTTPLIB_HEADER_DIR.
macro(chorusdeck_find_system_dependencies)
  if(CHORUSDECK_STATIC)
    set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    add_link_options(-static)
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)  # the overlay
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  # The overlay and the identity client.
  if(CHORUSDECK_STATIC)
    if(NOT EXISTS ${CHORUSDECK_HTTPLIB_HEADER_DIR}/httplib.h)
      message(FATAL_ERROR "CHORUSDECK_STATIC needs CHORUSDECK_HTTPLIB_HEADER_DIR: "
                          "the folder of cpp-httplib's single header")
    endif()
    find_package(ZLIB REQUIRED)
    pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc
                      libbrotlicommon)
    # The features Debian's build of the library has.
    add_library(chorusdeck_httplib INTERFACE)
    target_include_directories(chorusdeck_httplib INTERFACE ${CHORUSDECK_HTTPLIB_HEADER_DIR})
    target_compile_definitions(chorusdeck_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                               CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
    target_link_libraries(chorusdeck_httplib INTERFACE OpenSSL::SSL OpenSSL::Crypto
                          ZLIB::ZLIB PkgConfig::BROTLI Threads::Threads)
    set(CHORUSDECK_HTTPLIB chorusdeck_httplib)
  else()
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    set(CHORUSDECK_HTTPLIB PkgConfig::HTTPLIB)
  endif()
  set(CHORUSDECK_CORE_LIBRARIES
      PkgConfig::RE2 nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads PkgConfig::QRENCODE PkgConfig::MICROHTTPD ${CHORUSDECK_HTTPLIB})
endmacro()
