#!/usr/bin/env bash
# Installs orbisto, builds a sheet from the bundled sample town and geocodes
# and reverse-geocodes a few addresses with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export PATH="$PWD/.venv/bin:$PATH"
python -m pip install -q --disable-pip-version-check --no-build-isolation .
mkdir -p build/demo
orbisto-build samples/lindenfeld.csv -o build/demo/lindenfeld.sheet --country de
python scripts/demo.py build/demo/lindenfeld.sheet
