#!/usr/bin/env bash
# Runs one fuzz target with libFuzzer for a number of seconds:
#
#     ./scripts/fuzz.sh TARGET SECONDS        # TARGET: a tests/fuzz/TARGET_fuzz.cpp
#
# Builds the targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz, starts from the checked-in seeds in tests/fuzz/corpus/TARGET and keeps what it
# finds in build/fuzz/corpus/TARGET. A crash or failed property stops the run and leaves
# the input in build/fuzz/artifacts/TARGET/; add it to the seeds under a name that says
# what it shows once it is fixed. With TAV_FUZZ_MERGE=1 the seeds are replaced afterwards by
# the smallest set of inputs, seeds and finds together, that reaches every edge they reach,
# plus the named inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS (targets: $(ls tests/fuzz/*_fuzz.cpp | sed 's|.*/||; s|_fuzz.cpp||' | tr '\n' ' '))" >&2
  exit 2
fi
target=$1
seconds=$2
[ -f "tests/fuzz/${target}_fuzz.cpp" ] || { echo "no fuzz target '$target'" >&2; exit 2; }

build=build/fuzz
mkdir -p "$build"
# Several runs may start at once; one of them builds at a time.
(
  flock 9
  CC=clang CXX=clang++ cmake -S . -B "$build" -DTAV_BUILD_FUZZ=ON -DTAV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "${TAV_FUZZ_BUILD_JOBS:-8}" --target "fuzz_$target" >/dev/null
) 9>"$build/.build-lock"

seeds=tests/fuzz/corpus/$target
finds=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$finds" "$artifacts"
options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1 -artifact_prefix="$artifacts/")
# Further libFuzzer options, e.g. TAV_FUZZ_OPTIONS="-max_len=65536".
read -r -a extra <<<"${TAV_FUZZ_OPTIONS:-}"
options+=("${extra[@]}")
[ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/tests/fuzz/fuzz_$target" "${options[@]}" "$finds" "$seeds"

if [ "${TAV_FUZZ_MERGE:-0}" = 1 ]; then
  # The smallest set that reaches every edge; inputs with names of their own (regressions)
  # stay whatever they cover.
  merged=$(mktemp -d)
  "$build/tests/fuzz/fuzz_$target" -set_cover_merge=1 -use_counters=0 "$merged" "$seeds" "$finds"
  for seed in "$seeds"/*; do
    [[ $(basename "$seed") =~ ^[0-9a-f]{40}$ ]] || cp "$seed" "$merged"/
  done
  rm -f "$seeds"/*
  cp "$merged"/* "$seeds"/
  rm -rf "$merged"
  echo "seeds of $target: $(ls "$seeds" | wc -l) inputs"
fi
