#!/usr/bin/env bash
# Installs a build directory as the README does ("cmake --install" to /usr/local), but into a
# scratch root (DESTDIR, never the real system), and checks that the tav package lands where
# Debian's /usr/bin/python3 looks for that prefix, and that it loads the libtav.so.0
# installed beside it without TAV_LIBRARY, LD_LIBRARY_PATH or ldconfig.
set -euo pipefail
build_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

DESTDIR=$scratch cmake --install "$build_dir" --prefix /usr/local >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
# The folders python3 searches, as Debian's site module lists them.
site=$(/usr/bin/python3 -c 'import site; print("\n".join(site.getsitepackages()))')
package=$(cd "$scratch" && find . -name __init__.py -path '*/tav/__init__.py' | sed 's|^\.||; s|/tav/__init__\.py$||')
[ -n "$package" ] || fail "cmake --install installed no tav package"
grep -qxF "$package" <<<"$site" || fail "the package went to $package, where python3 does not look: $site"

got=$(cd "$scratch" && env -u TAV_LIBRARY -u LD_LIBRARY_PATH /usr/bin/python3 -I -c '
import importlib.metadata, sys
sys.path.insert(0, sys.argv[1])
import tav, tav._library
print(tav.library_version(), importlib.metadata.version("tav"), tav._library.loaded_path())' "$scratch$package") ||
  fail "import tav from the installed package failed"
expected=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import tav._version as v; print(v.__version__)' \
  "$(dirname "$0")/../../python")
[ "$got" = "$expected $expected $scratch/usr/local/lib/libtav.so.0" ] ||
  fail "the installed package printed '$got', expected its version twice and $scratch/usr/local/lib/libtav.so.0"
echo "cmake --install puts tav in $package, and it loads the library installed beside it"
