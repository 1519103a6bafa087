#!/usr/bin/env bash
# Checked builds: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency-heavy tests under
# ThreadSanitizer, and every fuzzer for a short, fixed time. Any sanitizer
# report, in the test program or in a gateway it started, fails the run.
#
#   scripts/test-checked.sh [asan] [tsan] [fuzz]     (default: all three)
#
# FUZZ_SECONDS sets the time per fuzzer (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh --test
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan fuzz)

# Sanitizer reports go to files, so that reports from child processes are
# seen too; an empty report folder at the end means a clean run.
reports=$root/build-checked-reports
rm -rf "$reports"
mkdir -p "$reports"
failed=0

# Concurrency-heavy tests: runner start and stop, the relay, the control
# connection, the status listener, the script endpoint and the fault tests.
tsan_tests='Relay|Control|Faults|Status|Runner|Gateway|Endpoint|MemPipe|Io|Desktop'

configure() {  # dir, compiler, sanitizers, extra cmake args...
  local dir=$1 cxx=$2 san=$3
  shift 3
  if [ ! -f "$dir/build.ninja" ]; then
    CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DGATEWAY_SANITIZE="$san" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)"
}

run_ctest() {  # dir, ctest args...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@") || failed=1
}

for step in "${steps[@]}"; do
  case $step in
    asan)
      configure build-asan clang++-14 address,undefined -DGATEWAY_FUZZ=ON
      ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1" \
        run_ctest build-asan
      ;;
    tsan)
      configure build-tsan g++ thread
      TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1" \
        run_ctest build-tsan -R "$tsan_tests"
      ;;
    fuzz)
      configure build-asan clang++-14 address,undefined -DGATEWAY_FUZZ=ON
      for src in fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        seeds=fuzz/corpus/${name#fuzz_}
        found=$(mktemp -d)
        echo "== $name (${FUZZ_SECONDS:-20} s)"
        if ! ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
          "build-asan/fuzz/$name" -max_total_time="${FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
          -print_final_stats=0 -artifact_prefix="$reports/$name-" "$found" "$seeds" \
          >"$reports/$name.log" 2>&1; then
          tail -n 60 "$reports/$name.log"
          failed=1
        else
          grep -E '^(#[0-9]+ +DONE|Done)' "$reports/$name.log" | tail -n 1 || true
          rm -f "$reports/$name.log"
        fi
        rm -rf "$found"
      done
      ;;
    *)
      echo "unknown step: $step" >&2
      exit 2
      ;;
  esac
done

if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer or fuzzer reports:" >&2
  for f in "$reports"/*; do
    echo "--- $f" >&2
    head -c 20000 "$f" >&2 || true
  done
  failed=1
fi
exit $failed
