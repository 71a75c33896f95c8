#!/usr/bin/env bash
# cmake --install puts the command in bin/, where it runs against the installed library, and
# the command's manual page builds with scdoc.
set -euo pipefail
build_dir=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/tav" || { echo "bin/tav was not installed"; exit 1; }
libdir=$(dirname "$(find "$scratch/prefix" -name 'libtav.so.0' | head -n1)")
version=$(LD_LIBRARY_PATH="$libdir" "$scratch/prefix/bin/tav" --version)
expected=$(sed -n 's/^#define TAV_VERSION "\(.*\)"$/\1/p' "$source_dir/include/tav.h")
[ "$version" = "tav $expected" ] || { echo "installed tav says '$version', the header $expected"; exit 1; }
scdoc <"$source_dir/man/tav.1.scd" >"$scratch/tav.1"
grep -q '^\.TH "tav" "1"' "$scratch/tav.1" || { echo "tav.1 has no title line"; exit 1; }
echo "bin/tav $expected installed; tav(1) builds"
for completion in share/bash-completion/completions/tav share/zsh/vendor-completions/_tav; do
  grep -q '_tav' "$scratch/prefix/$completion" || { echo "$completion was not installed"; exit 1; }
done
echo "the bash and zsh completions are installed"
