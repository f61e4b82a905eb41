#!/bin/bash
# Bootstraps, builds and runs a demonstration update on a simulated appliance,
# then rehearses a sample package the way a package builder would, with
# kestrehearse: once as it ships, once with the BIOS flash tool failing after
# the boot images were written, so the report shows the rollback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset default > /dev/null
cmake --build --preset default > /dev/null
/usr/bin/python3 demo/demo.py --build-dir build/default "$@"

sample=build/default/demo-package
rm -rf "$sample"
/usr/bin/python3 src/tools/kestrehearse --make-sample "$sample" --build-dir build/default > /dev/null
echo
echo "== kestrehearse: the sample package on a current RAID model"
/usr/bin/python3 src/tools/kestrehearse "$sample" --profile current-raid --build-dir build/default
echo
echo "== kestrehearse: the same package when the BIOS flash tool fails (rolled back)"
status=0
/usr/bin/python3 src/tools/kestrehearse "$sample" --profile current-raid --fault bios --build-dir build/default || status=$?
# The rehearsal reports the updater's own status: 21 is the refusal this fault must give.
[ "$status" -eq 21 ]
