# CMake toolchain for Windows (x86_64) with Debian's mingw-w64 compilers:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
# The compilers of the posix thread model (std::thread, std::mutex), the
# libraries from the prefix scripts/windows-deps.sh builds
# (build-windows/deps/prefix; CHORUSDECK_WINDOWS_DEPS, from the command
# line or the environment, names another) and mingw-w64's own folder
# (zlib). Every program links statically: libgcc, libstdc++ and
# winpthread are linked in, so an executable needs no DLL beyond Windows'
# own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CHORUSDECK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CHORUSDECK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CHORUSDECK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CHORUSDECK_MINGW}-windres)
set(CMAKE_AR ${CHORUSDECK_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CHORUSDECK_MINGW}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${CHORUSDECK_MINGW}-strip CACHE FILEPATH "")

if(NOT CHORUSDECK_WINDOWS_DEPS)
  if(DEFINED ENV{CHORUSDECK_WINDOWS_DEPS})
    set(CHORUSDECK_WINDOWS_DEPS $ENV{CHORUSDECK_WINDOWS_DEPS})
  else()
    get_filename_component(CHORUSDECK_WINDOWS_DEPS
                           ${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix ABSOLUTE)
  endif()
endif()
# try_compile projects see this file again: pass the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CHORUSDECK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${CHORUSDECK_WINDOWS_DEPS} /usr/${CHORUSDECK_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the prefix holds no others, and mingw-w64's zlib
# comes as a DLL too. (CMake's platform files set the suffixes it looks for
# after this file is read: chorusdeck_find_dependencies narrows them to .a.)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${CHORUSDECK_WINDOWS_DEPS})

# pkg-config reads the prefix's .pc files, and no file of this machine.
set(ENV{PKG_CONFIG_LIBDIR} ${CHORUSDECK_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# What runs the programs built here, for ctest and the tests' discovery:
# Wine, in this tree's prefix (scripts/wine-run.sh).
get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR
                       ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)

# Release at -O2, as the Linux builds: g++ 12 at -O3 warns falsely
# (-Wrestrict, in std::string's inlined copies), and warnings are errors.
# (Set in the cache: CMake would add -O3 to an initial value.)
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C compiler in Release")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of the C++ compiler in Release")
