#!/usr/bin/env bash
# Checks the shape of the library.
#   check-layers.sh [libtav.so]  fails on an #include between the folders of src/ that the
#                                layering rule does not allow and, given the built library,
#                                when its exported symbols differ from the TAV_API
#                                declarations of include/tav.h.
#   check-layers.sh --graph      prints the include edges between folders with their counts.
# The rule (CONTRIBUTING.md explains it): api's base files sit at the bottom; keys and
# transport use only them; client and serverless use them, the client interface and the call
# frame, keys and transport; only the composition roots include upward.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang-format off
base="api/error.h api/log.h api/settings.h api/paths.h api/json.h api/percent_encoding.h
      api/secret_text.h api/http_request.h api/http_reply.h api/exchange_budget.h
      api/retry_rules.h api/mutex.h api/thread_annotations.h"
frame="api/client.h api/call_guard.h"
declare -A allowed=(
  [api]=""
  [keys]="$base"
  [transport]="$base"
  [client]="$base $frame keys/* transport/*"
  [serverless]="$base $frame keys/* transport/*"
)
# clang-format on

# The file that builds clients and the files of exports may include from every folder.
is_root() { [[ $1 == src/api/client_handle.cpp || $1 == src/*/*_exports.cpp ]]; }

# Every quoted include of src/ as "file target".
includes() {
  { git ls-files --cached --others --exclude-standard 'src/*.h' 'src/*.cpp' 2>/dev/null || find src -name '*.h' -o -name '*.cpp'; } |
    while read -r file; do
      sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" |
        while read -r target; do echo "$file $target"; done
    done
}

if [ "${1:-}" = "--graph" ]; then
  # api targets are split into its base files, the client interface and call frame, and the rest.
  includes | awk -v base="$base" -v frame="$frame" '
    BEGIN { n = split(base, b, /[ \n]+/); for (i = 1; i <= n; i++) kind[b[i]] = "api (base)";
            n = split(frame, r, /[ \n]+/); for (i = 1; i <= n; i++) kind[r[i]] = "api (frame)" }
    { split($1, f, "/"); split($2, t, "/");
      if (t[2] == "" || f[2] == t[1]) next;
      to = t[1]; if (to == "api") to = ($2 in kind) ? kind[$2] : $2;
      root = ($1 == "src/api/client_handle.cpp" || $1 ~ /_exports\.cpp$/) ? "  (composition root)" : "";
      print f[2] " -> " to root }' | sort | uniq -c
  exit 0
fi

failures=0
while read -r file target; do
  [[ $target == */* ]] || continue  # tav.h and the like
  folder=${file#src/}; folder=${folder%%/*}
  if [ "$target" = "api/client_handle.h" ] && ! is_root "$file"; then
    echo "$file: only a composition root may include $target"; failures=$((failures + 1)); continue
  fi
  is_root "$file" && continue
  [ "${target%%/*}" = "$folder" ] && continue
  ok=0
  for pattern in ${allowed[$folder]:-}; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a glob
    [[ $target == $pattern ]] && { ok=1; break; }
  done
  if [ $ok -eq 0 ]; then
    echo "$file: $folder may not include $target"; failures=$((failures + 1))
  fi
done < <(includes)

if [ $# -gt 0 ]; then
  library=$1
  declared=$(grep -E '^[[:space:]]*TAV_API ' include/tav.h | sed -E 's/\(.*//; s/.*[ *]//' | sort)
  # The version node itself shows as an absolute symbol; it is no function.
  exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
  drift=$(diff <(printf '%s\n' "$declared") <(printf '%s\n' "$exported") | grep '^[<>]' || true)
  if [ -n "$drift" ]; then
    echo "exports of $library differ from the TAV_API declarations (< declared only, > exported only):"
    printf '%s\n' "$drift"
    failures=$((failures + 1))
  else
    echo "$(printf '%s\n' "$exported" | wc -l) exports, each declared with TAV_API"
  fi
fi

[ $failures -eq 0 ] || { echo "$failures shape violations"; exit 1; }
echo "includes follow the layering rule"
