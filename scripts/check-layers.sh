#!/usr/bin/env bash
# Checks the shape of the library.
#   check-layers.sh [libtav.so]  fails on an #include between the files of src/ that the
#                                layering rule does not allow, on one of the library's files by
#                                the tav command other than the codecs, when the include graph
#                                in CONTRIBUTING.md differs from the tree's and, given the built
#                                library, when its exported symbols differ from the TAV_API
#                                declarations of include/tav.h. An include counts in either
#                                form, "..." or <...>: src/ is on the include path, so
#                                <client/tav_client.h> reaches the same file.
#   check-layers.sh --graph      writes the include graph into CONTRIBUTING.md and prints it.
# The rule (CONTRIBUTING.md explains it): the codecs include nothing of the library, and every
# file may include them; api's base files sit above them and include only each other; keys,
# transport and config use only them; client and serverless use them, the client interface
# with its token cache and the call frame, keys, transport and config; an exports file uses
# its own folder, the
# base files, the frame and the client handle; only api/client_handle.cpp includes anything.
# The tav command (tools/) may include tav.h and the codecs only.
set -euo pipefail
cd "$(dirname "$0")/.."
# The graph on the page must sort the same way on every machine.
export LC_ALL=C

# clang-format off
base="api/error.h api/log.h api/settings.h api/paths.h api/json.h api/percent_encoding.h
      api/secret_text.h api/http_request.h api/http_reply.h api/exchange_budget.h
      api/retry_rules.h api/mutex.h api/thread_annotations.h api/call_abort.h"
frame="api/client.h api/call_guard.h api/token_cache.h"
codecs="codecs/*"
# Sources of the frame that have no header of their own: they implement api/client.h.
frame_sources="api/caller_roundtrip.cpp"
declare -A allowed=(
  [codecs]=""
  [api]="api/* $codecs"
  [keys]="$base $codecs"
  [transport]="$base $codecs"
  [config]="$base $codecs"
  [client]="$base $codecs $frame keys/* transport/* config/*"
  [serverless]="$base $codecs $frame keys/* transport/* config/*"
)
# clang-format on
page=CONTRIBUTING.md
graph_start='<!-- include graph: written by scripts/check-layers.sh --graph -->'
graph_end='<!-- end of include graph -->'

is_root() { [ "$1" = src/api/client_handle.cpp ]; }
is_exports() { [[ $1 == src/*/*_exports.cpp ]]; }
# A file of src/api whose header is a base file: api/error.cpp and api/error.h are.
is_base_file() {
  local header=${1#src/}
  header=${header%.*}.h
  [[ $header == api/* ]] && [[ " ${base//$'\n'/ } " == *" $header "* ]]
}

# Every include of the library's files by the files under the folder ($1, default src) as
# "file target": quoted ones, and those in angle brackets whose first component is a folder
# of src/ (the others are the system's and other packages' headers).
includes() {
  local under=${1:-src}
  local folders
  folders=$(cd src && for folder in */; do printf '%s ' "${folder%/}"; done)
  { git ls-files --cached --others --exclude-standard "$under/*.h" "$under/*.cpp" 2>/dev/null ||
    find "$under" -name '*.h' -o -name '*.cpp'; } |
    sort -u | xargs -r grep -H '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' 2>/dev/null |
    sed -n -e 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1 \2/p' \
      -e 's/^\([^:]*\):[[:space:]]*#[[:space:]]*include[[:space:]]*<\([^>]*\)>.*/\1 \2 angle/p' |
    awk -v folders="$folders" '
      BEGIN { n = split(folders, f, " "); for (i = 1; i <= n; i++) library[f[i]] = 1 }
      $3 == "angle" { split($2, t, "/"); if (!(t[1] in library) || t[2] == "") next }
      { print $1, $2 }' || true
}

# The edges between folders, and between the layers of api, with their counts; api files
# are split into its base files, the client interface and call frame, the exports, the
# composition root and the rest.
graph() {
  includes | awk -v base="$base" -v frame="$frame $frame_sources" '
    BEGIN { n = split(base, b, /[ \n]+/); for (i = 1; i <= n; i++) kind[b[i]] = "api (base)";
            n = split(frame, r, /[ \n]+/); for (i = 1; i <= n; i++) kind[r[i]] = "api (frame)" }
    { split($1, f, "/"); split($2, t, "/");
      if (t[2] == "") next;
      header = substr($1, 5); sub(/\.[^.\/]*$/, ".h", header);
      from = f[2];
      if ($1 == "src/api/client_handle.cpp" || $1 == "src/api/client_handle.h") from = from " (composition root)";
      else if (substr($1, 5) in kind) from = kind[substr($1, 5)];
      else if ($1 ~ /_exports\.cpp$/) from = from " (exports)";
      else if (header in kind) from = kind[header];
      # Inside a folder only the layers of api are shown.
      if (f[2] == t[1] && f[2] != "api") next;
      to = t[1]; if (to == "api") to = ($2 in kind) ? kind[$2] : $2;
      if (from == to) next;
      print from " -> " to }' | sort | uniq -c
}

# The page with the graph block replaced by the tree's graph.
page_with_graph() {
  local current=$1
  awk -v start="$graph_start" -v end="$graph_end" -v graph_file="$current" '
    $0 == start { print; print "```"; while ((getline line < graph_file) > 0) print line; print "```"; skip = 1; next }
    $0 == end { skip = 0 }
    !skip { print }' "$page"
}

scratch=$(mktemp)
trap 'rm -f "$scratch" "$scratch.page"' EXIT
graph >"$scratch"
if ! grep -qxF "$graph_start" "$page" || ! grep -qxF "$graph_end" "$page"; then
  echo "$page: the include graph block is missing ($graph_start ... $graph_end)"
  exit 1
fi
page_with_graph "$scratch" >"$scratch.page"

if [ "${1:-}" = "--graph" ]; then
  cat "$scratch.page" >"$page"
  cat "$scratch"
  exit 0
fi

failures=0
fail() { echo "$1"; failures=$((failures + 1)); }

if ! cmp -s "$scratch.page" "$page"; then
  fail "$page: the include graph differs from the tree's (run scripts/check-layers.sh --graph):"
  block() { awk -v start="$graph_start" -v end="$graph_end" '$0 == start { on = 1 } on { print } $0 == end { on = 0 }' "$1"; }
  diff <(block "$page") <(block "$scratch.page") | grep '^[<>]' || true
fi

while read -r file target; do
  [[ $target == */* ]] || continue  # tav.h and the like
  folder=${file#src/}
  folder=${folder%%/*}
  is_root "$file" && continue
  if [ "$target" = "api/client_handle.h" ]; then
    is_exports "$file" || fail "$file: only api/client_handle.cpp and exports files may include $target"
    continue
  fi
  [ "${target%%/*}" = "$folder" ] && ! is_base_file "$file" && continue
  if is_base_file "$file"; then
    patterns="$base $codecs"
  elif is_exports "$file"; then
    patterns="$folder/* $base $codecs $frame"
  else
    patterns=${allowed[$folder]:-}
  fi
  ok=0
  for pattern in $patterns; do
    # shellcheck disable=SC2053  # the pattern is meant to match as a glob
    [[ $target == $pattern ]] && { ok=1; break; }
  done
  if [ $ok -eq 0 ]; then
    if is_base_file "$file"; then
      fail "$file: a base file may include only base files and the codecs, not $target"
    elif is_exports "$file"; then
      fail "$file: an exports file may include its own folder, the base files, the codecs and the frame, not $target"
    else
      fail "$file: $folder may not include $target"
    fi
  fi
done < <(includes)

# The command reaches the library through tav.h; of its insides, only the codecs, which it
# links as a static archive of their own.
while read -r file target; do
  [[ $target == */* ]] || continue
  # shellcheck disable=SC2053  # the pattern is meant to match as a glob
  [[ $target == $codecs ]] || fail "$file: the command may include only tav.h and the codecs, not $target"
done < <(includes tools)

if [ $# -gt 0 ]; then
  library=$1
  declared=$(grep -E '^[[:space:]]*TAV_API ' include/tav.h | sed -E 's/\(.*//; s/.*[ *]//' | sort)
  # The version node itself shows as an absolute symbol; it is no function.
  exported=$(nm -D --defined-only "$library" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort)
  drift=$(diff <(printf '%s\n' "$declared") <(printf '%s\n' "$exported") | grep '^[<>]' || true)
  if [ -n "$drift" ]; then
    fail "exports of $library differ from the TAV_API declarations (< declared only, > exported only):"
    printf '%s\n' "$drift"
  else
    echo "$(printf '%s\n' "$exported" | wc -l) exports, each declared with TAV_API"
  fi
fi

[ $failures -eq 0 ] || { echo "$failures shape violations"; exit 1; }
echo "includes follow the layering rule"
