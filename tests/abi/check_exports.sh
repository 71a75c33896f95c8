#!/usr/bin/env bash
# Fails when the shared library exports a defined symbol without the tav_ prefix or outside
# the TAV_0 version node, or when a program linked against it does not bind its tav_
# symbols to that node.
set -euo pipefail
library=$1
program=${2:-}
listing=$(nm -D --defined-only "$library")
[ -n "$listing" ] || { echo "no exported symbols in $library"; exit 1; }
# The version node itself shows as an absolute symbol named after it.
nodes=$(printf '%s\n' "$listing" | awk '$2 == "A" {print $3}')
if [ "$nodes" != "TAV_0" ]; then
  echo "expected the single version node TAV_0, found: ${nodes:-none}"; exit 1
fi
symbols=$(printf '%s\n' "$listing" | awk '$2 != "A" {print $3}')
foreign=$(printf '%s\n' "$symbols" | grep -v '^tav_[A-Za-z0-9_]*@@TAV_0$' || true)
if [ -n "$foreign" ]; then
  echo "symbols exported without the tav_ prefix or the TAV_0 version:"; printf '%s\n' "$foreign"; exit 1
fi
if [ -n "$program" ]; then
  unbound=$(nm -D --undefined-only "$program" | awk '{print $2}' | grep '^tav_' | grep -v '@TAV_0$' || true)
  if [ -n "$unbound" ]; then
    echo "$program binds tav_ symbols without the TAV_0 version:"; printf '%s\n' "$unbound"; exit 1
  fi
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all tav_ and in TAV_0"
