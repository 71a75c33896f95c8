#!/usr/bin/env bash
# Builds the Debian packages of a build directory with cpack, checks their names, what each
# one holds and depends on, and that lintian finds no error or warning in any of them;
# then unpacks them into a scratch root (never the real system), runs the command from
# there and builds and runs a consumer against that root, once with pkg-config and once
# with find_package(tav). The third argument says whether the build has man pages
# (TAV_BUILD_MAN).
set -euo pipefail
build_dir=$1
consumer_dir=$2
with_man=${3:-ON}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*" >&2; exit 1; }
# Output is captured before it is searched: with pipefail, "producer | grep -q" fails when
# grep stops reading early and the producer gets SIGPIPE.

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; fail "cpack failed"; }
package() { ls "$scratch"/out/"$1"_*.deb 2>/dev/null || fail "no $1 package"; }
runtime=$(package libtav0)
tools=$(package tav-tools)
development=$(package libtav-dev)

version=$(dpkg-deb -f "$runtime" Version)
[ "$(dpkg-deb -f "$development" Depends)" = "libtav0 (= $version)" ] ||
  fail "libtav-dev must depend on libtav0 (= $version) alone, has: $(dpkg-deb -f "$development" Depends)"
tools_depends=$(dpkg-deb -f "$tools" Depends)
grep -qF "libtav0 (= $version)" <<<"$tools_depends" || fail "tav-tools does not depend on libtav0 (= $version): $tools_depends"
runtime_depends=$(dpkg-deb -f "$runtime" Depends)
grep -q 'libcurl4' <<<"$runtime_depends" || fail "libtav0 does not depend on libcurl4: $runtime_depends"
! grep -q 'tav-tools' <<<"$runtime_depends" || fail "libtav0 pulls in the command: $runtime_depends"

# Each path pattern must be in the named package and in no other of the three.
declare -A files
for name in libtav0 tav-tools libtav-dev; do
  files[$name]=$(dpkg-deb -c "$(package "$name")" | awk '{print $6}')
done
only_in() {  # package name, pattern: what matches is in that package alone
  local other
  for other in "${!files[@]}"; do
    [ "$other" = "$1" ] && continue
    ! grep -qE "$2" <<<"${files[$other]}" || fail "$2 is in $other, it belongs in $1 only"
  done
}
expect() {  # package name, pattern: the package has it, and no other one
  grep -qE "$2" <<<"${files[$1]}" || fail "$1 lacks $2"
  only_in "$1" "$2"
}
expect libtav0 '/lib/([^/]+/)?libtav\.so\.0\.'
expect tav-tools '/usr/bin/tav$'
only_in tav-tools '/usr/bin/'
only_in tav-tools '/(bash-completion|zsh)/'
expect libtav-dev '/usr/include/tav\.h$'
expect libtav-dev '/lib/([^/]+/)?libtav\.so$'
expect libtav-dev '/pkgconfig/tav\.pc$'
expect libtav-dev '/cmake/tav/tavConfig\.cmake$'
lintian_suppressed=()
if [ "$with_man" = ON ]; then
  expect tav-tools '/man/man1/tav\.1\.gz$'
  expect libtav-dev '/man/man3/libtav\.3\.gz$'
else
  lintian_suppressed+=(no-manual-page)  # the build was asked for no man pages
fi

# Every package cpack wrote, also those of other components, must be lintian-clean. A tree
# configured for another prefix than /usr keeps GNU's plain lib/ instead of Debian's
# multiarch directory; lintian's one complaint about that layout is left out for it (the
# packages built as the README says, with the prefix /usr, have that directory).
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
grep -q "/usr/lib/$multiarch/libtav\.so\.0\." <<<"${files[libtav0]}" ||
  lintian_suppressed+=(pkg-config-unavailable-for-cross-compilation)
suppress=()
[ ${#lintian_suppressed[@]} -eq 0 ] || suppress=(--suppress-tags "$(IFS=,; echo "${lintian_suppressed[*]}")")
lintian --fail-on error,warning "${suppress[@]}" "$scratch"/out/*.deb >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log"; fail "lintian finds errors or warnings in the packages"; }

root=$scratch/root
for deb in "$runtime" "$tools" "$development"; do dpkg -x "$deb" "$root"; done
library=$(find "$root" -name 'libtav.so.0.*' -type f)
[ "$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "libtav.so.0" ] || fail "SONAME is not libtav.so.0"
! grep -q '\.debug_info' <<<"$(readelf -S "$library")" || fail "the packaged library carries debug information"
libdir=$(dirname "$library")

# The command finds the unpacked library by its run path alone.
loaded=$(env -u LD_LIBRARY_PATH ldd "$root/usr/bin/tav")
grep -q "$root.*libtav\.so\.0" <<<"$loaded" || fail "the unpacked tav does not load the unpacked library: $loaded"
env -u LD_LIBRARY_PATH "$root/usr/bin/tav" --version >"$scratch/version" || fail "the unpacked tav --version failed"
grep -qF "${version%%-*}" "$scratch/version" || fail "tav --version does not name $version: $(cat "$scratch/version")"

export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Werror "$consumer_dir/consumer.c" $(pkg-config --cflags --libs tav) -o "$scratch/with_pkgconfig"
LD_LIBRARY_PATH=$libdir "$scratch/with_pkgconfig" >/dev/null
ldd_line=$(LD_LIBRARY_PATH=$libdir ldd "$scratch/with_pkgconfig" | grep 'libtav\.so\.0')
grep -q "$root" <<<"$ldd_line" || fail "the consumer did not load the unpacked library: $ldd_line"
cmake -S "$consumer_dir" -B "$scratch/cmake-build" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/cmake-build" >/dev/null
LD_LIBRARY_PATH=$libdir "$scratch/cmake-build/consumer" >/dev/null
echo "libtav0, tav-tools and libtav-dev $version build, pass lintian, unpack and link"
