#!/usr/bin/env bash
# Renders every built man page with groff's warnings on and fails on any warning or an
# empty page; libtav(3) must name every environment variable the library reads.
set -euo pipefail
pages_dir=$1
source_dir=$2
shopt -s nullglob
pages=("$pages_dir"/*.gz)
[ ${#pages[@]} -gt 0 ] || { echo "no man pages built in $pages_dir"; exit 1; }
for page in "${pages[@]}"; do
  warnings=$(zcat "$page" | groff -man -ww -z 2>&1 || true)
  [ -z "$warnings" ] || { echo "$(basename "$page"):"; printf '%s\n' "$warnings"; exit 1; }
  [ -n "$(zcat "$page" | groff -man -Tutf8 -P-cbou 2>/dev/null | tr -d '[:space:]')" ] ||
    { echo "$(basename "$page") renders empty"; exit 1; }
done
overview="$pages_dir/libtav.3.gz"
[ -f "$overview" ] || { echo "libtav.3 was not built"; exit 1; }
text=$(zcat "$overview" | groff -man -Tutf8 -P-cbou 2>/dev/null)
# Variables are read with getenv, or by the connection's one pass over the environment,
# whose table names them without their "VELNOR_" prefix.
variables=$({
  grep -rhoE 'getenv\("[A-Z0-9_]+"' "$source_dir/src" | sed -E 's/.*\("//; s/"$//'
  grep -rhoE '\{"[A-Z0-9_]+=", [0-9]+, &ExchangeEnv::' "$source_dir/src" | sed -E 's/^\{"/VELNOR_/; s/=".*//'
} | sort -u)
[ -n "$variables" ] || { echo "found no environment variables in the sources"; exit 1; }
for variable in $variables; do
  grep -q "$variable" <<<"$text" || { echo "libtav.3 does not describe $variable"; exit 1; }
done
echo "${#pages[@]} man page(s) render without warnings; libtav.3 names $(wc -w <<<"$variables") variables"
