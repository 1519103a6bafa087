#!/usr/bin/env bash
# Checked builds: the whole test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency-heavy tests under
# ThreadSanitizer, and every fuzzer for a short, fixed time. Any sanitizer
# report, in the test program or in a gateway it started, fails the run.
#
#   scripts/test-checked.sh [STEP...]
#
# Steps: build-asan, asan (tests), fuzz, build-tsan, tsan (tests); `asan`
# and `fuzz` build first when needed, as does `tsan`. Default: all of them.
# FUZZ_SECONDS sets the time per fuzzer (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh --test
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan fuzz tsan)

# Sanitizer reports go to files, so that reports from child processes are
# seen too: each step has its own folder, and an empty folder at the end of
# the step means a clean run.
reports=$root/build-checked-reports
failed=0
fresh_reports() {  # step; prints the folder
  rm -rf "${reports:?}/$1"
  mkdir -p "$reports/$1"
  echo "$reports/$1"
}
check_reports() {  # folder
  if compgen -G "$1/*" >/dev/null; then
    echo "Sanitizer or fuzzer reports in $1:" >&2
    for f in "$1"/*; do
      echo "--- $f" >&2
      head -c 20000 "$f" >&2 || true
    done
    failed=1
  fi
}

# Concurrency-heavy tests: the relay, the control connection, runner start
# and stop, the status listener, the WebSocket client, the HTTP server loop,
# the script endpoint, desktop mode, faults, the setup server; without the two that wait a
# minute for a read limit. Only their source files are compiled.
tsan_tests='^(Relay|Control|WsClient|Faults|Status|Runner|RunnerTunnel|HttpServer|HttpServerOver/[0-9]+|Endpoint|MemPipe|MemListener|Desktop|Report|ScriptRunner|Setup)\.'
tsan_skipped='SixtySilentSeconds|UntilTheReadLimit'
tsan_sources='/(e2e|tunnel|desktop)/|/script/endpoint_test|/net/(httpserver|wsclient|mempipe)_test'

configure_and_build() {  # dir, compiler, optimisation, sanitizers, extra cmake args...
  local dir=$1 cxx=$2 opt=$3 san=$4
  shift 4
  if [ ! -f "$dir/build.ninja" ]; then
    # lld links the large checked binaries several times faster than ld.
    CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -g1" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
      -DGATEWAY_SANITIZE="$san" "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$(nproc)"
}
# Unoptimised: clang compiles the Asio and Beast templates far faster so.
build_asan() { configure_and_build build-asan clang++-14 -O0 address,undefined -DGATEWAY_FUZZ=ON; }
build_tsan() { configure_and_build build-tsan g++ -O1 thread "-DGATEWAY_TEST_SOURCES=$tsan_sources"; }

run_ctest() {  # dir, ctest args...
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j "$(( $(nproc) + 1 ))" --timeout 600 "$@") || failed=1
}

run_fuzzers() {  # reports folder
  local name seeds found log
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    seeds=fuzz/corpus/${name#fuzz_}
    found=$(mktemp -d)
    log=$found.log
    if ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      "build-asan/fuzz/$name" -max_total_time="${FUZZ_SECONDS:-10}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$1/$name-" "$found" "$seeds" >"$log" 2>&1; then
      echo "$name: $(grep -aE '^Done [0-9]+ runs' "$log" | tail -n 1)"
    else
      echo "$name: FAILED"
      cp "$log" "$1/$name.log"
      failed=1
    fi
    rm -rf "$found" "$log"
  done
}

for step in "${steps[@]}"; do
  case $step in
    build-asan) build_asan ;;
    build-tsan) build_tsan ;;
    asan)
      build_asan
      dir=$(fresh_reports asan)
      ASAN_OPTIONS="log_path=$dir/asan:detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="log_path=$dir/ubsan:print_stacktrace=1:halt_on_error=1" \
        run_ctest build-asan
      check_reports "$dir"
      ;;
    fuzz)
      build_asan
      dir=$(fresh_reports fuzz)
      run_fuzzers "$dir"
      check_reports "$dir"
      ;;
    tsan)
      build_tsan
      dir=$(fresh_reports tsan)
      TSAN_OPTIONS="log_path=$dir/tsan:halt_on_error=1:second_deadlock_stack=1" \
        run_ctest build-tsan -R "$tsan_tests" -E "$tsan_skipped"
      check_reports "$dir"
      ;;
    *)
      echo "unknown step: $step" >&2
      exit 2
      ;;
  esac
done
exit $failed
