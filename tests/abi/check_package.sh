#!/usr/bin/env bash
# Builds the Debian packages of a build directory with cpack, checks what each one holds,
# unpacks both into a scratch root (never the real system) and builds and runs a consumer
# against that root, once with pkg-config and once with find_package(tav). The third
# argument says whether the build has man pages (TAV_BUILD_MAN).
set -euo pipefail
build_dir=$1
consumer_dir=$2
with_man=${3:-ON}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }
# Output is captured before it is searched: with pipefail, "producer | grep -q" fails when
# grep stops reading early and the producer gets SIGPIPE.

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack failed"; }
runtime=$(ls "$scratch"/out/libtav0_*.deb 2>/dev/null) || fail "no libtav0 package"
development=$(ls "$scratch"/out/libtav-dev_*.deb 2>/dev/null) || fail "no libtav-dev package"

version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$development" Depends)" = "libtav0 (= $version)" ] ||
  fail "libtav-dev must depend on libtav0 (= $version), has: $(dpkg-deb -f "$development" Depends)"
grep -q 'libcurl4' <<<"$(dpkg-deb -f "$runtime" Depends)" || fail "libtav0 does not depend on libcurl4"

# Each path pattern must be in the named package and in no other.
runtime_files=$(dpkg-deb -c "$runtime" | awk '{print $6}')
development_files=$(dpkg-deb -c "$development" | awk '{print $6}')
expect() {  # package name, its file list, pattern, other package's file list
  grep -qE "$3" <<<"$2" || fail "$1 lacks $3"
  ! grep -qE "$3" <<<"$4" || fail "$3 is in the wrong package, not only in $1"
}
expect libtav0 "$runtime_files" '/lib/([^/]+/)?libtav\.so\.0\.' "$development_files"
expect libtav0 "$runtime_files" '/usr/bin/[^/]+$' "$development_files"
expect libtav-dev "$development_files" '/usr/include/tav\.h$' "$runtime_files"
expect libtav-dev "$development_files" '/lib/([^/]+/)?libtav\.so$' "$runtime_files"
expect libtav-dev "$development_files" '/pkgconfig/tav\.pc$' "$runtime_files"
expect libtav-dev "$development_files" '/cmake/tav/tavConfig\.cmake$' "$runtime_files"
if [ "$with_man" = ON ]; then
  expect libtav-dev "$development_files" '/man/man3/libtav\.3\.gz$' "$runtime_files"
fi

root=$scratch/root
dpkg -x "$runtime" "$root"
dpkg -x "$development" "$root"
library=$(find "$root" -name 'libtav.so.0.*' -type f)
[ "$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "libtav.so.0" ] || fail "SONAME is not libtav.so.0"
! grep -q '\.debug_info' <<<"$(readelf -S "$library")" || fail "the packaged library carries debug information"
libdir=$(dirname "$library")

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Werror "$consumer_dir/consumer.c" $(pkg-config --cflags --libs tav) -o "$scratch/with_pkgconfig"
LD_LIBRARY_PATH=$libdir "$scratch/with_pkgconfig" >/dev/null
ldd_line=$(LD_LIBRARY_PATH=$libdir ldd "$scratch/with_pkgconfig" | grep 'libtav\.so\.0')
grep -q "$root" <<<"$ldd_line" || fail "the consumer did not load the unpacked library: $ldd_line"
cmake -S "$consumer_dir" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cmake-build/consumer" >/dev/null
for command in "$root"/usr/bin/*; do
  grep -q "$root.*libtav\.so\.0" <<<"$(LD_LIBRARY_PATH=$libdir ldd "$command")" ||
    fail "$command does not load the unpacked library"
done
echo "libtav0 and libtav-dev $version build, unpack and link"
