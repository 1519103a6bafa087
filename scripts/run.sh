#!/usr/bin/env bash
# Builds the gateway. Without arguments it runs the local demonstration
# (simulator, demo target, gateway); with arguments it runs the gateway with
# them, for example: scripts/run.sh -config /etc/corvellan/config.yaml
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
if [ $# -eq 0 ]; then
  exec bash scripts/demo.sh
fi
exec build/corvellan-gateway "$@"
