#!/usr/bin/env bash
# Installs everything orbisto needs on a fresh Debian/Ubuntu machine:
# the C++ toolchain and libraries (apt) and a Python virtual environment
# (.venv) with the build and test tools (pip). Safe to run repeatedly.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ make pkg-config git
  libicu-dev libb2-dev nlohmann-json3-dev zlib1g-dev
  # XXH3, the hash of the word sets and text maps (used header-only)
  libxxhash-dev
  libosmium2-dev libprotozero-dev libexpat1-dev libbz2-dev
  # orbisto-serve: Boost.Beast (header-only HTTP); wrk for bench/serve_bench.py
  libboost-dev wrk
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
)
PIP_PACKAGES=(scikit-build-core cmake ninja pytest
  # tests of the Python surface: pickling into Dask clusters, the type stubs
  "dask[distributed,dataframe]" pandas mypy
  # scripts/build-wheel.sh: repairing the wheel
  auditwheel patchelf)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing system packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  if ! "$PYTHON" -m venv .venv 2>/dev/null; then
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    $SUDO apt-get install -y -qq python3-venv >/dev/null
    rm -rf .venv
    "$PYTHON" -m venv .venv
  fi
fi
.venv/bin/python -m pip install -q --disable-pip-version-check "${PIP_PACKAGES[@]}"
