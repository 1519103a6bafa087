#!/usr/bin/env bash
# Installs what is missing, then configures and builds into build/.
#
#   scripts/build.sh --test        everything, the tests included (scripts/test.sh)
#   scripts/build.sh TARGET...     only these targets and what they need (scripts/run.sh)
#   scripts/build.sh               everything build/ is configured for
#
# A build folder made without --test has no tests, so the test-only packages
# (GoogleTest, PostgreSQL, clang, ...) are not needed for it; --test installs
# them and turns the tests on.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=OFF
if [ "${1:-}" = "--test" ]; then
  tests=ON
  shift
  bash scripts/install-deps.sh --test
else
  bash scripts/install-deps.sh
fi
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=$tests >/dev/null
elif [ $tests = ON ] && ! grep -q '^GATEWAY_TESTS:BOOL=ON$' build/CMakeCache.txt; then
  cmake -S . -B build -DGATEWAY_TESTS=ON >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build build -j "$(nproc)" --target "$@"
else
  cmake --build build -j "$(nproc)"
fi
