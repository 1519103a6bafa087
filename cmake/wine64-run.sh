#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix, which it makes on
# first use; CMake's emulator for the cross build (mingw-w64-x86_64.cmake):
#
#   cmake/wine64-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
#   cmake/wine64-run.sh PREFIX --server   makes the prefix and keeps its
#                                         wineserver running until --stop
#   cmake/wine64-run.sh PREFIX --stop     ends that wineserver and every
#                                         program still running in the prefix
#
# A test run keeps one wineserver: without it, each program would start and
# end a server of its own. Wine's own diagnostics are off: what comes out,
# and the exit code, are the program's.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all
# Debian keeps wine64 out of the PATH.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
if [ "${1:-}" = "--stop" ]; then
  [ -d "$WINEPREFIX" ] && "$server" -k 2>/dev/null || true
  exit 0
fi
if [ ! -f "$WINEPREFIX/.made" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Made once when several programs start at the same time, without the Mono
  # and Gecko installers (nothing here uses them and they would download)
  # and without a window.
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.made" ]; then
      WINEDLLOVERRIDES="mscoree=;mshtml=" DISPLAY="" "$wine" wineboot --init >/dev/null 2>&1
      touch "$WINEPREFIX/.made"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
if [ "${1:-}" = "--server" ]; then
  # A server that a program before started may still be waiting to end by
  # itself, and -p cannot start beside it. The new one goes on in the
  # background; the caller must not wait for its output.
  "$server" -k 2>/dev/null || true
  "$server" -p </dev/null >/dev/null 2>&1
  # The first program in a new server starts Wine's services, which keep
  # its standard output and error open until the server ends: here they get
  # /dev/null, not the pipe of the first test, which would wait for them.
  exec "$wine" cmd /c exit </dev/null >/dev/null 2>&1
fi
exec "$wine" "$@"
