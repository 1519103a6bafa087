#!/usr/bin/env bash
# Builds the gateway and the relay benchmark (Release, in build-bench/) and
# runs the benchmark against build-bench/corvellan-gateway. Arguments go to the
# driver, for example --quick for a short run, --wss for the encrypted path
# beside stunnel and socat's OPENSSL address; `cvbench` without arguments
# lists the rest. strace counts the gateway's system calls per tunnel set-up;
# perf is installed too, for profiling the gateway while the driver runs.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --bench

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_BENCH=ON -DGATEWAY_TESTS=OFF >/dev/null
cmake --build build-bench -j 2 --target corvellan-gateway cvbench

commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain -- src bench tests/support 2>/dev/null)" ]; then commit="$commit (with uncommitted changes)"; fi
exec build-bench/bench/cvbench --gateway build-bench/corvellan-gateway --commit "$commit" "$@"
