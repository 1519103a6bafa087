#!/usr/bin/env bash
# A working demonstration on this machine, without any cloud: the local cloud
# simulator, a small web server as the target, and the gateway between them.
# Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The target: a web server that shows a page from the demo folder.
mkdir -p "$work/site"
echo "Hello through the corvellan tunnel." > "$work/site/index.html"
web_port=$(free_port)
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/site" >"$work/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (: >"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break; sleep 0.1; done

# The cloud side.
"$build/tools/cloudsim/corvellan-cloudsim" -port-file "$work/sim.port" >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/sim.port" ] && break; sleep 0.1; done
sim_port=$(cat "$work/sim.port")

cat >"$work/config.yaml" <<CFG
tunnel_id: "demo"
server_url: "ws://127.0.0.1:$sim_port/ws/tunnels"
api_key: "demo-key"
targets:
  web: "127.0.0.1:$web_port"
enable_script_runner: false
CFG

"$build/corvellan-gateway" -config "$work/config.yaml" </dev/null 2>"$work/gateway.log" &
pids+=($!)

for _ in $(seq 100); do grep -q "target web: connect to" "$work/sim.log" && break; sleep 0.1; done
line=$(grep -m1 "target web: connect to" "$work/sim.log" || true)
if [ -z "$line" ]; then
  echo "The demo did not come up. Gateway log:" >&2
  cat "$work/gateway.log" >&2
  exit 1
fi
addr=${line##*connect to }
cat <<MSG

The gateway is connected to a local cloud simulator and offers one target,
"web" (a small web server on 127.0.0.1:$web_port). The simulator opens a tunnel
for every connection to $addr. Try, in another terminal:

    curl http://$addr/

Gateway log: $work/gateway.log
Press Ctrl-C to stop.

MSG
tail -f "$work/gateway.log" &
pids+=($!)
wait "${pids[2]}"
