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
    src/jsonfile/jsonfile.cc
    src/login/login.cc
    src/os/os.cc
    src/overlay/card_feed.cc
    src/overlay/overlay.cc
    src/settings/settings.cc
    src/times/times.cc)

# Finds the packages and sets CHORUSDECK_CORE_LIBRARIES to the targets the
# library links.
macro(chorusdeck_find_dependencies)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # the overlay
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  find_package(CURL 7.80 REQUIRED)
  pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
  set(CHORUSDECK_CORE_LIBRARIES
      PkgConfig::RE2 nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto
      Threads::Threads CURL::libcurl PkgConfig::QRENCODE PkgConfig::HTTPLIB)
endmacro()
