#!/bin/bash
# Bootstraps, builds and runs a demonstration update on a simulated appliance.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default > /dev/null
cmake --build --preset default > /dev/null
exec /usr/bin/python3 demo/demo.py --build-dir build/default "$@"
