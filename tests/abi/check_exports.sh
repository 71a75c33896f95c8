#!/usr/bin/env bash
# Fails when the shared library exports a defined symbol without the tav_ prefix.
set -euo pipefail
library=$1
symbols=$(nm -D --defined-only "$library" | awk '{print $3}')
[ -n "$symbols" ] || { echo "no exported symbols in $library"; exit 1; }
foreign=$(printf '%s\n' "$symbols" | grep -v '^tav_' || true)
if [ -n "$foreign" ]; then
  echo "symbols exported without the tav_ prefix:"; printf '%s\n' "$foreign"; exit 1
fi
echo "$(printf '%s\n' "$symbols" | wc -l) symbols, all with the tav_ prefix"
