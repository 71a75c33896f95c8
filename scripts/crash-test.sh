#!/usr/bin/env bash
# Kills a saving child process at random moments, 10,000 times unless a count is given,
# and checks after every kill that the configuration file holds, byte for byte, the
# document before or after the save in flight, or, for a rewrite in place, a file that no
# YAML reader takes and that the library names as interrupted; and that no temporary file
# outlives the next save. The test command runs the same tests with 200 kills.
#
#   ./scripts/crash-test.sh [kills]
#   ./scripts/crash-test.sh --in-place-mb N [kills]   rewrites in place of an N MB file,
#                                                      each killed as its first write starts
set -euo pipefail
cd "$(dirname "$0")/.."
filter='*'
if [ "${1:-}" = --in-place-mb ]; then
  export TAV_CRASH_IN_PLACE_MB=$2
  filter='*FirstWrite*'
  shift 2
fi
kills=${1:-10000}
cmake -S . -B build/plain -DTAV_WERROR=ON >/dev/null
cmake --build build/plain -j "$(nproc)" --target config_config_crash_test >/dev/null
TAV_CRASH_KILLS=$kills ./build/plain/tests/config_config_crash_test --gtest_filter="$filter"
