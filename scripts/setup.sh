#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, when they are missing.
# cpack's Debian generator needs file and dpkg-shlibdeps (dpkg-dev) to find the packages'
# dependencies; the package test runs lintian on what it builds.
set -euo pipefail

packages=(
  g++ cmake make pkg-config git libcli11-dev
  libcurl4-openssl-dev libssl-dev openssl libyaml-cpp-dev libyaml-dev picojson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-jwt python3-cryptography python3-yaml
  python3-pytest python3-setuptools python3-wheel python3-venv python3-mypy
  ca-certificates valgrind scdoc groff-base
  file dpkg-dev lintian
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14
)
# The benchmarks talk to nginx; bench/plot draws the cost curves with gnuplot; the
# fidelity run of configuration edits checks saves with ruamel.yaml's YAML 1.2 reader.
[ "${TAV_WITH_BENCH:-0}" != 0 ] && packages+=(nginx-light gnuplot-nox python3-ruamel.yaml)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
