#!/usr/bin/env bash
# Builds python3-tav and libtav0 with cpack, checks python3-tav's fields and files, unpacks
# both into a scratch root (never the real system) and imports tav from there against the
# unpacked library. (tests/abi/check_package.sh runs lintian on every package cpack writes.)
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" -D CPACK_COMPONENTS_ALL="runtime;python" >"$scratch/cpack.log" 2>&1) ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
package=$(ls "$scratch"/out/python3-tav_*.deb 2>/dev/null) || fail "no python3-tav package"
runtime=$(ls "$scratch"/out/libtav0_*.deb 2>/dev/null) || fail "no libtav0 package"

version=$(dpkg-deb -f "$runtime" Version)
depends=$(dpkg-deb -f "$package" Depends)
grep -q "libtav0 (= $version)" <<<"$depends" || fail "python3-tav must depend on libtav0 (= $version), has: $depends"
grep -q "python3" <<<"$depends" || fail "python3-tav must depend on python3, has: $depends"
[ "$(dpkg-deb -f "$package" Architecture)" = all ] || fail "python3-tav is not Architecture: all"
files=$(dpkg-deb -c "$package" | awk '{print $6}')
grep -q '^\./usr/lib/python3/dist-packages/tav/__init__\.py$' <<<"$files" || fail "no tav/__init__.py in dist-packages"
grep -q '/tav/py\.typed$' <<<"$files" || fail "no py.typed"
grep -q '^\./usr/share/doc/python3-tav/copyright$' <<<"$files" || fail "no copyright file"
! grep -qE '__pycache__|\.pyc$|/tests/' <<<"$files" || fail "python3-tav ships bytecode or tests"
grep -q "^\./usr/lib/python3/dist-packages/tav-$version\.dist-info/METADATA$" <<<"$files" || fail "no tav-$version.dist-info"
# As Debian's Python packages do: the modules are byte-compiled when installed, and the
# bytecode goes when the package is removed, so that removing it leaves nothing behind.
control=$scratch/control
dpkg-deb -e "$package" "$control"
grep -qx 'py3compile -p python3-tav' <(sed 's/^[[:space:]]*//' "$control/postinst") || fail "postinst does not run py3compile"
grep -qx 'py3clean -p python3-tav' <(sed 's/^[[:space:]]*//' "$control/prerm") || fail "prerm does not run py3clean"
[ -x "$control/postinst" ] && [ -x "$control/prerm" ] || fail "the maintainer scripts are not executable"

root=$scratch/root
dpkg -x "$runtime" "$root"
dpkg -x "$package" "$root"
libdir=$(dirname "$(find "$root" -name 'libtav.so.0' | head -1)")
expected=$(sed -n 's/^#define TAV_VERSION "\(.*\)"/\1/p' "$source_dir/include/tav.h")
# No TAV_LIBRARY: the binding finds libtav.so.0 as the dynamic linker does, here in the root.
got=$(cd "$scratch" && env -u TAV_LIBRARY PYTHONPATH="$root/usr/lib/python3/dist-packages" LD_LIBRARY_PATH="$libdir" \
  /usr/bin/python3 -I -c 'import importlib.metadata, sys; sys.path.insert(0, sys.argv[1]); import tav
print(tav.library_version(), importlib.metadata.version("tav"), tav.__file__)' "$root/usr/lib/python3/dist-packages")
[ "${got%% *}" = "$expected" ] || fail "import tav from the package printed '$got', expected $expected"
grep -q "^$expected $expected $root/" <<<"$got" || fail "tav or its metadata was not imported from the unpacked package: $got"
echo "python3-tav $version builds and imports against the unpacked libtav0"
