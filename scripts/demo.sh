#!/bin/bash
# Bootstraps, builds and runs the demonstration (scripts/demo-run.sh): a
# demonstration update on a simulated appliance, then kestrehearse rehearsing a
# sample package as it ships and with a failing BIOS flash.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
# Only the programs the demonstration runs: the unit tests take minutes to build.
targets=(updater kestcksum kestpack)
echo "building ${targets[*]} in build/default (the first build takes a few minutes) ..."
cmake --preset default > /dev/null
cmake --build --preset default --target "${targets[@]}" > /dev/null
bash scripts/demo-run.sh build/default "$@"
