#!/bin/bash
# Runs the demonstration on an existing build (argument: its build directory):
# a demonstration update on a simulated appliance, then a sample package
# rehearsed the way a package builder would, with kestrehearse: once as it
# ships, once with the BIOS flash tool failing after the boot images were
# written, so the report shows the rollback. scripts/demo.sh builds first;
# the test command runs this on its own build, so the demonstration cannot rot.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:?usage: demo-run.sh BUILD_DIR [demo options]}"
shift
/usr/bin/python3 demo/demo.py --build-dir "$build" "$@"

sample="$build/demo-package"
rm -rf "$sample"
/usr/bin/python3 src/tools/kestrehearse --make-sample "$sample" --build-dir "$build" > /dev/null
echo
echo "== kestrehearse: the sample package on a current RAID model"
/usr/bin/python3 src/tools/kestrehearse "$sample" --profile current-raid --build-dir "$build"
echo
echo "== kestrehearse: the same package when the BIOS flash tool fails (rolled back)"
status=0
/usr/bin/python3 src/tools/kestrehearse "$sample" --profile current-raid --fault bios --build-dir "$build" || status=$?
# The rehearsal reports the updater's own status: 21 is the refusal this fault must give.
[ "$status" -eq 21 ]
