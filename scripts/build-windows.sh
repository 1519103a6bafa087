#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/corvellan-gateway.exe (one
# static 64-bit .exe that needs no DLL beside it), with Debian's MinGW-w64
# compiler; the libraries it links are cross-built from Debian's source
# packages once and kept in ~/.cache/corvellan-windows-deps.
#
#   scripts/build-windows.sh          the program
#   scripts/build-windows.sh --test   the program and its unit tests, which
#                                     run under Wine: (cd build-windows && ctest)
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
if [ "${1:-}" = "--test" ]; then
  tests=ON
  shift
fi
bash scripts/install-deps.sh --windows
deps=$(bash scripts/windows-deps.sh)
if [ ! -f build-windows/build.ninja ]; then
  cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DGATEWAY_WINDOWS_DEPS="$deps" -DGATEWAY_TESTS=$tests -DGATEWAY_BROWSER_TESTS=OFF >/dev/null
elif ! grep -qxF "GATEWAY_WINDOWS_DEPS:UNINITIALIZED=$deps" build-windows/CMakeCache.txt ||
     { [ $tests = ON ] && ! grep -q '^GATEWAY_TESTS:BOOL=ON$' build-windows/CMakeCache.txt; }; then
  # A dependency of another version, or the tests asked for the first time.
  cmake -S . -B build-windows -DGATEWAY_WINDOWS_DEPS="$deps" -DGATEWAY_TESTS=$tests >/dev/null
fi
cmake --build build-windows -j "$(nproc)" "$@"
