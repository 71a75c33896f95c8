#!/usr/bin/env bash
# Checks the formatting of every C and C++ file, then builds libtav and runs every test:
# once plainly (with the ABI, packaging and layering checks and the allocation-failure
# tests), once under AddressSanitizer and UndefinedBehaviorSanitizer, once under
# ThreadSanitizer, and the client, serverless, configuration and handle tests once more
# under valgrind, which finds reads of uninitialised memory that the sanitizers do not;
# clang 14 builds everything with its lock analysis, and clang-tidy reads the library's
# sources. Any failure, warning, sanitizer report, tidy finding or leak fails the run, and
# the last lines then name the leg and show the first failing test's output.
#
#   TAV_JOBS=N            build and test jobs (default: the number of cores)
#   TAV_TEST_LEGS=a,b,... the legs to run, in their fixed order, from format, plain, asan,
#                         tsan, clang, tidy and valgrind (default: every leg). tidy reads the
#                         clang leg's build and valgrind the plain leg's: pick them together
#                         unless those builds are there already.
#
# build/times.txt gets the time of every step (wall, user and system seconds).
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
times=$PWD/build/times.txt
: >"$times"

# A failed step names its leg and shows why in the run's last lines, so that a red CI run
# shows its cause at the end of its log: fail LEG STEP [FILE WITH THE CAUSE].
fail() {
  echo
  echo "=== FAILED: leg '$1', $2 ==="
  [ -n "${3:-}" ] && [ -s "$3" ] && cat "$3"
  echo "=== FAILED: leg '$1', $2 (the cause is above) ==="
  exit 1
}

# Runs a step and adds its times to build/times.txt: LEG STEP COMMAND...
timed() {
  local leg=$1 step=$2 status=0 TIMEFORMAT="$1 $2 %R %U %S"
  shift 2
  { time "$@" 2>&3 3>&-; } 3>&2 2>>"$times" || status=$?
  return "$status"
}

# The first failing test of a ctest run, from the log of its output: its name and output
# (the sanitizer's report where there is one, else the lines from its first failure on).
first_failure() {  # ctest log, file to write
  /usr/bin/python3 - "$1" "$2" <<'EOF'
import re, sys
lines = open(sys.argv[1], errors="replace").read().splitlines()
status = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) ")
begin = re.compile(r"^\s*(\d+/\d+ Test\s+#\d+:|Start\s+\d+:|\d+% tests passed|The following tests FAILED)")
found = None
for i, line in enumerate(lines):
    m = status.match(line)
    if m and "***" in line and "***Skipped" not in line and "(Disabled)" not in line:
        end = next((j for j in range(i + 1, len(lines)) if begin.match(lines[j])), len(lines))
        found = (m.group(1), line, lines[i + 1:end])
        break
with open(sys.argv[2], "w") as out:
    if found is None:
        out.write("\n".join(lines[-40:]) + "\n")
        sys.exit()
    name, line, output = found
    markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
               "Failure", "[  FAILED  ]", "FAILED", "Error", "error")
    start = next((k for marker in markers for k, text in enumerate(output) if marker in text), 0)
    shown = output[max(0, start - 5):start + 80]
    out.write("first failing test: %s\n%s\n" % (name, line))
    if start > 5:
        out.write("[... %d lines of its output left out; the whole of it is in %s]\n" % (start - 5, sys.argv[1]))
    out.write("\n".join(shown) + "\n")
EOF
}

if runs format; then
  echo "=== format ==="
  # .clang-format is the style; a file that differs from it fails the run.
  sources() { git ls-files '*.c' '*.cpp' '*.h' 2>/dev/null || find include src tests tools bench examples -name '*.[ch]' -o -name '*.cpp'; }
  if ! sources | timed format check xargs clang-format-14 --dry-run --Werror 2>build/format.log; then
    { head -n 40 build/format.log; echo "format: run clang-format-14 -i on the files named above"; } >build/format.cause
    fail format "formatting" build/format.cause
  fi
  rm -f build/format.log
  echo "format: clean"
fi

# Configures and builds a leg; then, unless it only builds, runs its tests:
# run_suite NAME build|test CMAKE OPTIONS...
run_suite() {
  local name=$1 what=$2
  shift 2
  local dir=build/$name
  echo "=== $name ==="
  mkdir -p "$dir"
  if ! timed "$name" configure cmake -S . -B "$dir" -DTAV_WERROR=ON "$@" >"$dir/configure.log" 2>&1; then
    tail -n 40 "$dir/configure.log" >"$dir/configure.cause"
    fail "$name" "configure" "$dir/configure.cause"
  fi
  if ! timed "$name" build cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A8 '(error|warning):' "$dir/build.log" | head -n 80 >"$dir/build.cause" || true
    [ -s "$dir/build.cause" ] || tail -n 40 "$dir/build.log" >"$dir/build.cause"
    fail "$name" "build" "$dir/build.cause"
  fi
  [ "$what" = build ] && { echo "$name: built"; return; }
  # Output goes to the terminal and to a log the summary of a failure reads.
  if ! (cd "$dir" && timed "$name" test ctest --output-on-failure -j "$jobs") | tee "$dir/ctest.log"; then
    first_failure "$dir/ctest.log" "$dir/ctest.cause"
    fail "$name" "tests" "$dir/ctest.cause"
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

runs plain && run_suite plain test
# The sanitizer legs leave out the man pages; their builds leave out the tests they cannot
# run (the ABI and package checks, Python, the allocation-failure tests).
runs asan && run_suite asan test -DTAV_SANITIZE=address,undefined -DTAV_BUILD_MAN=OFF
runs tsan && run_suite tsan test -DTAV_SANITIZE=thread -DTAV_BUILD_MAN=OFF
# clang's warnings and -Wthread-safety, which checks the GUARDED_BY, REQUIRES and EXCLUDES
# annotations of the locks, come from its front end: the leg builds everything without
# optimising (build type None) and runs nothing, since its tests would repeat the plain leg.
runs clang && (export CC=clang-14 CXX=clang++-14
  run_suite clang build -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-Wthread-safety -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DTAV_BUILD_MAN=OFF)

if runs tidy; then
  echo "=== clang-tidy ==="
  needs_build tidy clang
  # The checks are in .clang-tidy; the clang build's compile database says how each file builds.
  if ! timed tidy check run-clang-tidy-14 -quiet -clang-tidy-binary clang-tidy-14 -p build/clang -j "$jobs" \
    "$PWD/src/" >build/clang/clang-tidy.log 2>&1; then
    { grep -E -A3 '(warning|error):' build/clang/clang-tidy.log || tail -n 40 build/clang/clang-tidy.log
      echo "clang-tidy: findings in src/"; } | head -n 80 >build/clang/clang-tidy.cause
    fail tidy "findings" build/clang/clang-tidy.cause
  fi
  echo "clang-tidy: clean"
fi

if runs valgrind; then
  echo "=== valgrind ==="
  needs_build valgrind plain
  # The fault-under-load test runs 32 threads for many seconds, and the broken-upload test
  # makes a thousand TLS uploads that the server cuts off: the sanitizer legs cover them.
  # They also cover the kill loop that rewrites a 1 MB file in place thirty times, which
  # alone takes over two minutes under valgrind; the other kill tests run the same rewrite
  # here.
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
    GTEST_FILTER=-ConfigCrash.RewritersInPlaceKilledAtTheirFirstWriteLeaveNoThirdDocument \
      timed valgrind check xargs -P "$jobs" -I{} sh -c \
      'if valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=9 {} >{}.valgrind 2>&1
       then echo "passed {}"; else echo "failed {}"; fi' || true)
  printf '%s\n' "$results"
  passed=$(printf '%s\n' "$results" | grep -c '^passed ' || true)
  failed=$(printf '%s\n' "$results" | grep -c '^failed ' || true)
  echo "valgrind: $passed passed, $failed failed"
  if [ "$failed" -ne 0 ]; then
    first=$(printf '%s\n' "$results" | sed -n 's/^failed //p' | head -n 1)
    { echo "first failing program: $first"; tail -n 60 "$first.valgrind"; } >build/valgrind.cause
    fail valgrind "$first" build/valgrind.cause
  fi
fi

echo "=== times (seconds: wall, user, system) ==="
column -t "$times" 2>/dev/null || cat "$times"
ran=$(wc -w <<<"$legs")
echo "=== passed: ${TAV_TEST_LEGS:-every leg} ==="
echo "legs: $ran passed, 0 failed"
