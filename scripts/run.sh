#!/usr/bin/env bash
# Builds the gateway and runs it with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec build/corvellan-gateway "$@"
