#!/usr/bin/env bash
# scripts/demo.sh builds with TAV_JOBS jobs, as the test command does, and refuses a count
# that is no whole number above 0 before it builds anything. It runs in a scratch copy with
# stand-ins for the set-up step and cmake, which records what it was asked and stops the
# demo at its build.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/scripts" "$scratch/bin"
cp "$source_dir/scripts/demo.sh" "$scratch/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$scratch/tree/scripts/setup.sh"
cat >"$scratch/bin/cmake" <<'CMAKE'
#!/bin/sh
echo "$*" >>"$CMAKE_CALLS"
case " $* " in *" --build "*) exit 3 ;; esac
CMAKE
chmod +x "$scratch/tree/scripts/setup.sh" "$scratch/bin/cmake"
export CMAKE_CALLS="$scratch/calls"

failures=0
demo() {  # TAV_JOBS value, or "unset"
  : >"$CMAKE_CALLS"
  if [ "$1" = unset ]; then
    (unset TAV_JOBS; PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/demo.sh") >"$scratch/out" 2>&1 || status=$?
  else
    TAV_JOBS=$1 PATH="$scratch/bin:$PATH" "$scratch/tree/scripts/demo.sh" >"$scratch/out" 2>&1 || status=$?
  fi
}
fail() {
  echo "FAIL: $1"
  sed 's/^/  /' "$scratch/out"
  failures=$((failures + 1))
}

for jobs in 3 unset; do
  status=0
  demo "$jobs"
  expected=$([ "$jobs" = unset ] && nproc || echo "$jobs")
  grep -q -- "--build build/demo -j $expected " "$CMAKE_CALLS" ||
    fail "TAV_JOBS=$jobs: the build did not run with -j $expected: $(cat "$CMAKE_CALLS")"
done
for jobs in 0 x 2x; do
  status=0
  demo "$jobs"
  [ "$status" -eq 2 ] && [ ! -s "$CMAKE_CALLS" ] && grep -q "TAV_JOBS must be a whole number" "$scratch/out" ||
    fail "TAV_JOBS=$jobs: exit $status, cmake calls: $(cat "$CMAKE_CALLS")"
done
[ "$failures" -eq 0 ] || exit 1
echo "demo.sh builds with TAV_JOBS jobs and refuses a count that is no number above 0"
