#!/usr/bin/env bash
# Runs 32 threads on one client handle for MINUTES (default 5) while the stand-in service
# stops, restarts, moves, answers 503 and 500, drops, stalls and hangs, printing the calls,
# the failures by code, and memory and descriptors after every round of faults.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
cmake -S . -B build/plain -DTAV_WERROR=ON >/dev/null
cmake --build build/plain -j "$(nproc)" --target tav_soak >/dev/null
exec ./build/plain/tests/tav_soak "$minutes"
