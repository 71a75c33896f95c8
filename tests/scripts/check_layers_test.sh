#!/usr/bin/env bash
# Plants one include of each kind the layering rule forbids in a scratch copy of the tree and
# expects scripts/check-layers.sh to name it, in quotes or in angle brackets alike; the
# unchanged copy passes, and a stale graph in CONTRIBUTING.md fails.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The copy is no git checkout: the check reads its files as they are.
export GIT_DIR="$scratch/no-git"

failures=0
fresh_copy() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  cp -r "$source_dir/src" "$source_dir/tools" "$source_dir/scripts" "$source_dir/CONTRIBUTING.md" "$scratch/tree/"
}
check() { (cd "$scratch/tree" && ./scripts/check-layers.sh) >"$scratch/out" 2>&1; }

fresh_copy
if ! check; then
  echo "FAIL: the unchanged tree fails the check:"
  cat "$scratch/out"
  failures=$((failures + 1))
fi

# file, include it gains ("<...>" for the angle-bracket form), what the check must say about it
while IFS='|' read -r file target expected; do
  fresh_copy
  [ -f "$scratch/tree/$file" ] || { echo "FAIL: $file is no longer in the tree"; failures=$((failures + 1)); continue; }
  if [[ $target == \<* ]]; then
    printf '#include %s\n' "$target" >>"$scratch/tree/$file"
  else
    printf '#include "%s"\n' "$target" >>"$scratch/tree/$file"
  fi
  if check; then
    echo "FAIL: $file including $target passes the check"
    failures=$((failures + 1))
  elif ! grep -qF "$file: $expected" "$scratch/out"; then
    echo "FAIL: $file including $target: expected \"$file: $expected\", got:"
    cat "$scratch/out"
    failures=$((failures + 1))
  else
    echo "ok: $file including $target"
  fi
done <<'PLANTED'
src/keys/keypair.cpp|transport/curl_options.h|keys may not include transport/curl_options.h
src/transport/curl_options.cpp|keys/jwt.h|transport may not include keys/jwt.h
src/transport/verbose_output.cpp|api/call_guard.h|transport may not include api/call_guard.h
src/keys/jwt.cpp|api/client.h|keys may not include api/client.h
src/transport/handle_pool.cpp|config/config_file.h|transport may not include config/config_file.h
src/config/config_file.cpp|transport/connection.h|config may not include transport/connection.h
src/config/config_storage.cpp|api/call_guard.h|config may not include api/call_guard.h
src/config/yaml_splice.cpp|serverless/service_records.h|config may not include serverless/service_records.h
src/serverless/agent_id.cpp|client/jwks.h|serverless may not include client/jwks.h
src/transport/curl_wrapper.cpp|client/tav_client.h|transport may not include client/tav_client.h
src/api/client.cpp|client/tav_client.h|api may not include client/tav_client.h
src/api/call_guard.cpp|transport/connection.h|api may not include transport/connection.h
src/api/error.cpp|api/call_guard.h|a base file may include only base files and the codecs, not api/call_guard.h
src/api/json.h|api/client.h|a base file may include only base files and the codecs, not api/client.h
src/api/settings.cpp|transport/connection.h|a base file may include only base files and the codecs, not transport/connection.h
src/api/log.cpp|api/client_handle.h|only api/client_handle.cpp and exports files may include api/client_handle.h
src/serverless/tav_client_direct.cpp|api/client_handle.h|only api/client_handle.cpp and exports files may include api/client_handle.h
src/keys/keypair_exports.cpp|transport/curl_wrapper.h|an exports file may include its own folder, the base files, the codecs and the frame, not transport/curl_wrapper.h
src/config/config_exports.cpp|client/jwks.h|an exports file may include its own folder, the base files, the codecs and the frame, not client/jwks.h
src/api/client_exports.cpp|config/config_file.h|an exports file may include its own folder, the base files, the codecs and the frame, not config/config_file.h
src/serverless/tav_client_direct.cpp|<client/tav_client.h>|serverless may not include client/tav_client.h
src/client/jwks.cpp|<serverless/service_records.h>|client may not include serverless/service_records.h
src/api/log.cpp|<api/client.h>|a base file may include only base files and the codecs, not api/client.h
src/codecs/base64.cpp|api/error.h|codecs may not include api/error.h
src/codecs/utf8.cpp|<keys/jwt.h>|codecs may not include keys/jwt.h
tools/tav/support.cpp|api/error.h|the command may include only tav.h and the codecs, not api/error.h
tools/tav/check.cpp|<client/tav_client.h>|the command may include only tav.h and the codecs, not client/tav_client.h
PLANTED

# An include the rule allows still changes the graph, which the page must then show.
fresh_copy
printf '#include "transport/connection.h"\n' >>"$scratch/tree/src/client/jwks.cpp"
if check || ! grep -qF "CONTRIBUTING.md: the include graph differs" "$scratch/out" ||
  ! grep -q '^> .* client -> transport$' "$scratch/out"; then
  echo "FAIL: a graph that differs from the tree's passes the check:"
  cat "$scratch/out"
  failures=$((failures + 1))
else
  echo "ok: a stale graph"
  # --graph brings the page up to date.
  (cd "$scratch/tree" && ./scripts/check-layers.sh --graph >/dev/null)
  if ! check; then
    echo "FAIL: the check fails after --graph wrote the page:"
    cat "$scratch/out"
    failures=$((failures + 1))
  fi
fi

[ $failures -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "every planted edge fails the check"
