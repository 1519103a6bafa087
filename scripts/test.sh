#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the Windows
# program (scripts/build-windows.sh) under Wine, then the checked builds of
# scripts/test-checked.sh (sanitizers and fuzzers). `--quick` runs the normal
# build's Linux tests only.
#
# Test runs mostly wait on sockets and timers, so each one runs while the
# next build compiles; their output is shown when they end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-layers.sh
bash scripts/build.sh --test
bash scripts/package.sh >/dev/null  # the .deb that Package.* installs
if [ "${1:-}" = "--quick" ]; then
  cd build
  exec ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE windows
fi

logs=$(mktemp -d)
status=0
finish() {  # pid, log, what
  if ! wait "$1"; then
    status=1
    echo "== $3: FAILED" >&2
  fi
  echo "== $3 (done at ${SECONDS} s)"
  cat "$2"
}

(cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300 -LE windows) >"$logs/release" 2>&1 &
tests=$!
bash scripts/build-windows.sh --test
bash scripts/test-checked.sh build-asan
finish $tests "$logs/release" "tests"

# The Windows program under Wine: its unit tests, then the end-to-end tests
# against it (label windows of the Linux build).
(
  failed=0
  (cd build-windows && ctest --output-on-failure -j "$(nproc)" --timeout 300) || failed=1
  (cd build && ctest --output-on-failure -j "$(nproc)" --timeout 300 -L windows) || failed=1
  exit $failed
) >"$logs/windows" 2>&1 &
windows=$!
bash scripts/test-checked.sh asan fuzz >"$logs/asan" 2>&1 &
tests=$!
bash scripts/test-checked.sh build-tsan
finish $windows "$logs/windows" "tests of the Windows program under Wine"
finish $tests "$logs/asan" "tests under AddressSanitizer and UndefinedBehaviorSanitizer, fuzzers"

bash scripts/test-checked.sh tsan || status=1
echo "== tests under ThreadSanitizer (done at ${SECONDS} s)"
rm -rf "$logs"
exit $status
