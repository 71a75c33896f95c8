#!/usr/bin/env bash
# The fidelity run of configuration edits: fetches the YAML files of a set of Debian
# packages (apt-get download into a scratch folder, unpacked with dpkg-deb -x, never
# installed), adds generated operator files, makes several edits per document through
# libtav's exports and checks every save with PyYAML's safe loader (YAML 1.1) and
# ruamel.yaml's safe loader (YAML 1.2); then times a set and a get next to PyYAML's
# load+dump and ruamel.yaml's round trip at 10 to 30,000 lines.
#   bench/config_fidelity.sh [scratch folder]      default /tmp/tav-fidelity-corpus
# TAV_BENCH_BUILD names the build folder (default build/bench). Needs python3-yaml and
# python3-ruamel.yaml (TAV_WITH_BENCH=1 scripts/setup.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TAV_BENCH_BUILD:-$root/build/bench}
scratch=${1:-/tmp/tav-fidelity-corpus}
# Configuration files, the YAML of YAML libraries' packages (test data and examples; no
# package holds the YAML test suite itself) and of tools that ship YAML configurations.
packages=(netplan.io cloud-init ansible-core ansible rubocop yamllint mkdocs prometheus-alertmanager
  golang-github-goccy-go-yaml-dev libyaml-pp-perl node-js-yaml librust-serde-yaml-dev)

if ! /usr/bin/python3 -c 'import yaml, ruamel.yaml' 2>/dev/null; then
  echo "python3-yaml and python3-ruamel.yaml are missing: run TAV_WITH_BENCH=1 scripts/setup.sh" >&2
  exit 1
fi
cmake -S "$root" -B "$build" -DTAV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${TAV_BENCH_JOBS:-8}" --target tav >/dev/null

mkdir -p "$scratch/debs" "$scratch/files"
(cd "$scratch/debs" && apt-get download "${packages[@]}" >/dev/null)
for deb in "$scratch"/debs/*.deb; do
  name=$(basename "$deb")
  [ -d "$scratch/files/${name%%_*}" ] || dpkg-deb -x "$deb" "$scratch/files/${name%%_*}"
done
echo "packages: $(cd "$scratch/debs" && ls | sed 's/_all\.deb\|_amd64\.deb//' | tr '\n' ' ')"
/usr/bin/python3 "$root/bench/config_fidelity.py" --library "$build/libtav.so.0" --corpus "$scratch/files" --timing \
  "${@:2}"
