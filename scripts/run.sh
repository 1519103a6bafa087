#!/usr/bin/env bash
# Builds what the command runs, nothing more (no tests). Without arguments it
# runs the local demonstration (simulator, demo target, gateway); with
# arguments it runs the gateway with them, for example:
# scripts/run.sh -config /etc/corvellan/config.yaml
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  bash scripts/build.sh corvellan-gateway corvellan-cloudsim
  exec bash scripts/demo.sh
fi
bash scripts/build.sh corvellan-gateway
exec build/corvellan-gateway "$@"
