#!/usr/bin/env bash
# Installs the build into a scratch prefix, runs the installed command from there, and
# builds a tiny consumer against it, once with pkg-config and once with find_package(tav);
# then builds every example that names its build command ("cc ..." in its opening comment)
# with exactly that command.
set -euo pipefail
build_dir=$1
consumer_dir=$2
examples_dir=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
# An installed program finds the library by its run path, with no help from the environment.
env -u LD_LIBRARY_PATH "$scratch/prefix/bin/tav" --version >/dev/null ||
  { echo "the installed tav does not start from its prefix"; exit 1; }
# Debian's copyright and changelog files go into the packages only.
[ ! -e "$scratch/prefix/share/doc" ] || { echo "a plain install wrote share/doc: $(ls -R "$scratch/prefix/share/doc")"; exit 1; }
libdir=$(find "$scratch/prefix" -name tav.pc -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH=$libdir
cc -std=c99 -Wall -Werror "$consumer_dir/consumer.c" $(pkg-config --cflags --libs tav) -o "$scratch/with_pkgconfig"
LD_LIBRARY_PATH="$libdir/.." "$scratch/with_pkgconfig"
cmake -S "$consumer_dir" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir/.." "$scratch/cmake-build/consumer"
echo "installed package works with pkg-config and find_package"

[ -n "$examples_dir" ] || exit 0
mkdir "$scratch/examples"
built=()
for source in "$examples_dir"/*.c; do
  command=$(sed -n 's/^ \*   \(cc .*\)$/\1/p' "$source" | head -n1)
  [ -n "$command" ] || continue
  cp "$source" "$scratch/examples/"
  (cd "$scratch/examples" && sh -c "$command") || { echo "$(basename "$source"): '$command' failed"; exit 1; }
  built+=("$(basename "$source")")
done
echo "examples built with their documented commands: ${built[*]}"
