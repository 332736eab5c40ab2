#!/usr/bin/env bash
# Runs the whole test suite: C++ unit tests (GoogleTest via ctest) and the
# Python tests (pytest) against the module installed with `pip install .`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs="$(nproc 2>/dev/null || echo 2)"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DORBISTO_BUILD_TESTS=ON -DORBISTO_BUILD_PYTHON=OFF >/dev/null
cmake --build build/test -j"$jobs"
ctest --test-dir build/test --output-on-failure --no-tests=error -j"$jobs"

python -m pip install -q --disable-pip-version-check --no-build-isolation .
python -m pytest -q tests/py
