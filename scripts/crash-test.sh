#!/usr/bin/env bash
# Kills a saving child process at random moments, 10,000 times unless a count is given,
# and checks after every kill that the configuration file reads back as the document
# before or after the save in flight, keeps its other keys, and that no temporary file
# outlives the next save. The test command runs the same test with 200 kills.
#
#   ./scripts/crash-test.sh [kills]
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-10000}
cmake -S . -B build/plain -DTAV_WERROR=ON >/dev/null
cmake --build build/plain -j "$(nproc)" --target config_config_crash_test >/dev/null
TAV_CRASH_KILLS=$kills ./build/plain/tests/config_config_crash_test
