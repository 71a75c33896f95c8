#!/usr/bin/env bash
# Builds libtav and its demo, starts the stand-in agent-core service and management server
# on a UNIX socket and loopback ports, and runs the demo against them.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake -S . -B build/demo -DTAV_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" --target demo >/dev/null

work=$(mktemp -d /tmp/tav-demo-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Each stand-in prints one JSON line when it listens; read it to learn its addresses.
start_sim() {  # name, script, arguments...
  local name=$1 script=$2; shift 2
  mkfifo "$work/$name.ready"
  /usr/bin/python3 "$script" "$@" >"$work/$name.ready" 2>"$work/$name.log" </dev/zero &
  pids+=($!)
  head -n 1 "$work/$name.ready" >"$work/$name.json"
}
json_field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

mkdir -p "$work/agent" "$work/management" "$work/home"
start_sim agent sim/agent_core.py --socket "$work/agent/velnor.sock" --work-dir "$work/agent"
start_sim management sim/management_server.py --work-dir "$work/management"

export TAV_DEMO_SOCKET=$(json_field "$work/agent.json" socket)
export TAV_DEMO_AGENT_CONTROL=$(json_field "$work/agent.json" control_port)
export TAV_DEMO_MANAGEMENT_URL=$(json_field "$work/management.json" http_url)
export TAV_DEMO_HOME="$work/home"
./build/demo/examples/demo
