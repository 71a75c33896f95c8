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
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A stand-in prints one JSON line once it listens; it ends when its stdin closes.
start_sim() {  # name, script, arguments...
  local name=$1 script=$2; shift 2
  mkdir -p "$work/$name"
  mkfifo "$work/$name.ready" "$work/$name.stdin"
  /usr/bin/python3 "$script" --work-dir "$work/$name" "$@" \
    <"$work/$name.stdin" >"$work/$name.ready" 2>"$work/$name.log" &
  pids+=($!)
  exec {keep}>"$work/$name.stdin"  # held open until this script ends
  head -n 1 "$work/$name.ready" >"$work/$name.json"
}
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/$1.json" "$2"; }
control() {  # name, path, JSON body
  /usr/bin/python3 - "$(field "$1" control_port)" "$2" "$3" <<'PY'
import sys, urllib.request
request = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", data=sys.argv[3].encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
urllib.request.urlopen(request).read()
PY
}

start_sim agent sim/agent_core.py --socket "$work/agent/velnor.sock"
start_sim management sim/management_server.py

export TAV_DEMO_USER=demo TAV_DEMO_PASSWORD=demo-password
control agent /control/users "{\"user\": \"$TAV_DEMO_USER\", \"password\": \"$TAV_DEMO_PASSWORD\"}"
control management /control/users "{\"login\": \"$TAV_DEMO_USER\", \"password\": \"$TAV_DEMO_PASSWORD\"}"

export TAV_DEMO_SOCKET=$(field agent socket)
export TAV_DEMO_MANAGEMENT_URL="http://127.0.0.1:$(field management port)"
mkdir -p "$work/home"
export TAV_DEMO_HOME="$work/home"
./build/demo/examples/demo
