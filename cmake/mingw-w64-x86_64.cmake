# Cross-builds for 64-bit Windows with Debian's MinGW-w64 compilers:
#
#   cmake -S . -B build-windows -G Ninja \
#     --toolchain cmake/mingw-w64-x86_64.cmake \
#     -DGATEWAY_WINDOWS_DEPS="$(bash scripts/windows-deps.sh)"
#
# GATEWAY_WINDOWS_DEPS lists the dependency folders that
# scripts/windows-deps.sh built (or found in its cache); libraries, headers
# and CMake packages are looked up there and in the MinGW runtime only,
# never in the machine's own /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers have the posix thread model (std::thread, std::mutex
# through winpthread); called by name, so the machine's alternatives, which
# may pick the win32 model, do not matter.
set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH ${GATEWAY_WINDOWS_DEPS} /usr/${_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GATEWAY_WINDOWS_DEPS)

# One .exe that needs no DLL beside it: libgcc, libstdc++ and winpthread
# linked in, and OpenSSL's static libraries (the only ones in the cache).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Programs built here run under Wine, with a prefix in the build folder
# (never ~/.wine); see wine64-run.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine64-run.sh ${CMAKE_BINARY_DIR}/wine-prefix)
# Listing the tests runs the test program: at test time, not in the build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
