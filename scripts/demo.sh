#!/usr/bin/env bash
# A short tour of the tav command against the stand-in agent-core service and management
# server (sim/standins.py): check passing, then failing once the service is stopped; a token,
# a verify, a request, the environment, a registration and a configuration edit; the same in
# serverless mode.
#
#   TAV_JOBS=N   build jobs (default: the number of cores), as for scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TAV_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "TAV_JOBS must be a whole number of jobs above 0, not '$jobs'"
  exit 2
fi
./scripts/setup.sh

echo "== building libtav and tav (build/demo)"
cmake -S . -B build/demo -DTAV_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target tav_cli

work=$(mktemp -d /tmp/tav-demo-XXXXXX)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export TAV_DEMO_PASSWORD=demo-password
mkfifo "$work/sim.out"
/usr/bin/python3 sim/standins.py --work-dir "$work/sim" --user demo --password-env TAV_DEMO_PASSWORD \
  </dev/null >"$work/sim.out" 2>"$work/sim.log" &
sim_pid=$!
exec {sim_out}<"$work/sim.out"
ready=
while IFS= read -r line <&$sim_out; do
  case $line in
    \{*) ready=$line; break ;;
    *) echo "   $line" ;;
  esac
done
[ -n "$ready" ] || { echo "the stand-ins did not start:"; cat "$work/sim.log"; exit 1; }
field() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d[sys.argv[2]][sys.argv[3]])' "$ready" "$1" "$2"; }
socket=$(field agent socket)
agent_control=$(field agent control_port)
management="http://127.0.0.1:$(field management port)"
mkdir -p "$work/home" "$work/direct"

tav=./build/demo/tools/tav
failures=0
show=
step() {  # expected exit status, description, command...
  local expected=$1 what=$2; shift 2
  echo
  echo "== $what"
  echo "\$ ${show:-tav ${*:2}}" | sed "s|$work|\$WORK|g"
  show=
  local status=0
  "$@" || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "!! exit $status, expected $expected"
    failures=$((failures + 1))
  fi
}
control() {  # path: a POST without body to the agent stand-in's control port
  /usr/bin/python3 -c 'import sys,urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=b"", method="POST")).read()' \
    "http://127.0.0.1:$agent_control$1"
}
t() { "$tav" --home "$work/home" --socket "$socket" --unit demo-unit "$@"; }
d() { "$tav" --home "$work/direct" --serverless "$@"; }

step 0 "every prerequisite of the service" t check
control /control/listeners/stop
step 1 "the same with the service stopped" t --timeout 500 check
control /control/listeners/start
step 0 "status" t status
token_and_verify() { t token --scope t1:agent | t verify --scope t1; }
request_head() { t request -i GET /echo/demo | head -c 300; echo " ..."; }
show="tav token --scope t1:agent | tav verify --scope t1" step 0 "a token, verified with its scope" token_and_verify
show="tav request -i GET /echo/demo" step 0 "an authorised request, with the status line and headers" request_head
step 0 "the unit's environment" t env
step 0 "register with the password from an environment variable" t register basic --user demo --password-env TAV_DEMO_PASSWORD --server https://management.test --tenant-id tenant-1
step 0 "the registration" t registration
step 0 "unregister" t unregister
step 0 "a configuration edit" t config set velnor/agent/display-name "demo agent"
step 0 "read back" t config get velnor/agent/display-name
step 3 "a key that is not there" t config get velnor/agent/missing

step 1 "serverless: not registered yet" d check
step 0 "serverless: register with the management server" d register basic --user demo --password-env TAV_DEMO_PASSWORD --server "$management"
step 0 "serverless: every prerequisite" d check
step 0 "serverless: a request to the management server" d request -i GET /.ping
step 0 "serverless: unregister" d unregister --user demo --password-env TAV_DEMO_PASSWORD

echo
if [ "$failures" -eq 0 ]; then echo "demo done: every step as expected"; else echo "demo FAILED: $failures step(s)"; fi
[ "$failures" -eq 0 ]
