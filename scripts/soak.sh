#!/usr/bin/env bash
# Opens and closes tunnels through the gateway for ten minutes (or
# SOAK_SECONDS) and prints its memory and descriptor counts as it goes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh --test
exec build/tests/gateway_tests --gtest_also_run_disabled_tests --gtest_filter='Soak.*'
