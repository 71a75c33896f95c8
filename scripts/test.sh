#!/usr/bin/env bash
# Checks the formatting of every C and C++ file, then builds libtav and runs every test:
# once plainly (with the ABI, packaging and layering checks), once
# under AddressSanitizer and UndefinedBehaviorSanitizer, once under ThreadSanitizer, once
# built by clang 14 with its lock analysis, and the client, serverless, configuration and handle tests once
# more under valgrind's leak check; clang-tidy reads the library's sources.
# Any failure, warning, sanitizer report, tidy finding or leak fails the run.
#
#   TAV_JOBS=N            build and test jobs (default: the number of cores)
#   TAV_TEST_LEGS=a,b,... the legs to run, in their fixed order, from format, plain, asan,
#                         tsan, clang, tidy and valgrind (default: every leg). tidy reads the
#                         clang leg's build and valgrind the plain leg's: pick them together
#                         unless those builds are there already.
set -euo pipefail
cd "$(dirname "$0")/.."

all_legs="format plain asan tsan clang tidy valgrind"
jobs=${TAV_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "TAV_JOBS must be a whole number of jobs above 0, not '$jobs'"
  exit 2
fi
legs=" ${TAV_TEST_LEGS:-$all_legs} "
legs=${legs//,/ }
for leg in $legs; do
  if [[ " $all_legs " != *" $leg "* ]]; then
    echo "TAV_TEST_LEGS: no leg '$leg' (the legs: ${all_legs// /, })"
    exit 2
  fi
done
runs() { [[ $legs == *" $1 "* ]]; }
needs_build() {  # leg, build folder it reads
  if [ ! -d "build/$2" ]; then
    echo "$1: reads build/$2, which is not there: add the $2 leg to TAV_TEST_LEGS"
    exit 2
  fi
}

./scripts/setup.sh
mkdir -p build

if runs format; then
  echo "=== format ==="
  # .clang-format is the style; a file that differs from it fails the run.
  sources() { git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find include src tests tools bench examples -name '*.[ch]' -o -name '*.cpp'; }
  if ! sources | xargs clang-format-14 --dry-run --Werror 2>build/format.log; then
    head -n 40 build/format.log
    echo "format: run clang-format-14 -i on the files named above"
    exit 1
  fi
  rm -f build/format.log
  echo "format: clean"
fi

run_suite() {  # name, extra cmake options..., then -- ctest options
  local name=$1; shift
  local cmake_options=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "=== $name ==="
  cmake -S . -B "build/$name" -DTAV_WERROR=ON "${cmake_options[@]}" >/dev/null
  cmake --build "build/$name" -j "$jobs" >/dev/null
  (cd "build/$name" && ctest --output-on-failure -j "$jobs" "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

runs plain && run_suite plain
# The ABI checks link plain consumers, which cannot load an instrumented library.
runs asan && run_suite asan -DTAV_SANITIZE=address,undefined -- -LE abi
runs tsan && run_suite tsan -DTAV_SANITIZE=thread -- -LE abi
# -Wthread-safety checks the GUARDED_BY, REQUIRES and EXCLUDES annotations of the locks.
runs clang && (export CC=clang-14 CXX=clang++-14
 run_suite clang -DCMAKE_CXX_FLAGS=-Wthread-safety -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

if runs tidy; then
  echo "=== clang-tidy ==="
  needs_build tidy clang
  # The checks are in .clang-tidy; the clang build's compile database says how each file builds.
  if ! run-clang-tidy-14 -quiet -clang-tidy-binary clang-tidy-14 -p build/clang -j "$jobs" "$PWD/src/" \
    >build/clang/clang-tidy.log 2>&1; then
    grep -E -A3 '(warning|error):' build/clang/clang-tidy.log || tail -n 40 build/clang/clang-tidy.log
    echo "clang-tidy: findings in src/"
    exit 1
  fi
  echo "clang-tidy: clean"
fi

if runs valgrind; then
  echo "=== valgrind ==="
  needs_build valgrind plain
  # The fault-under-load test runs 32 threads for many seconds, and the broken-upload test
  # makes a thousand TLS uploads that the server cuts off: the sanitizer legs cover them.
  programs=()
  for program in build/plain/tests/client_*_test build/plain/tests/serverless_*_test \
    build/plain/tests/config_*_test \
    build/plain/tests/api_client_handle_test; do
    case $program in
      */client_faults_under_load_test | */serverless_broken_upload_test) ;;
      *) programs+=("$program") ;;
    esac
  done
  results=$(printf '%s\n' "${programs[@]}" |
    xargs -P "$jobs" -I{} sh -c \
      'if valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=9 {} >{}.valgrind 2>&1
       then echo "passed {}"; else echo "failed {}"; tail -n 40 {}.valgrind; fi')
  printf '%s\n' "$results"
  passed=$(printf '%s\n' "$results" | grep -c '^passed ' || true)
  failed=$(printf '%s\n' "$results" | grep -c '^failed ' || true)
  echo "valgrind: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
fi
echo "=== passed: ${TAV_TEST_LEGS:-every leg} ==="
