#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds a tiny consumer against it, once with
# pkg-config and once with find_package(tav).
set -euo pipefail
build_dir=$1
consumer_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
libdir=$(find "$scratch/prefix" -name tav.pc -printf '%h\n' | head -n1)
export PKG_CONFIG_PATH=$libdir
cc -std=c99 -Wall -Werror "$consumer_dir/consumer.c" $(pkg-config --cflags --libs tav) -o "$scratch/with_pkgconfig"
LD_LIBRARY_PATH="$libdir/.." "$scratch/with_pkgconfig"
cmake -S "$consumer_dir" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH="$libdir/.." "$scratch/cmake-build/consumer"
echo "installed package works with pkg-config and find_package"
