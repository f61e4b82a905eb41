#!/bin/bash
# Bootstraps, builds and runs every test: unit tests, sandboxed unit tests,
# fuzz corpus replays and end-to-end scenarios, in the warnings-as-errors g++
# build and again in the clang build under AddressSanitizer +
# UndefinedBehaviorSanitizer (warnings are errors there too); then the
# demonstration once, on the first preset's build, so it cannot rot.
set -euo pipefail
cd "$(dirname "$0")/.."

# Before anything is installed: bootstrapping needs root as much as the tests do.
if [ "$(id -u)" != 0 ]; then
  echo "the tests run the updater as root inside private namespaces: run as root" >&2
  exit 1
fi
bash scripts/bootstrap.sh

presets=(${KEST_PRESETS:-ci asan})
# The compiler cache (when there is one) is shared by every clone on the machine.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
status=0
summary=()
for preset in "${presets[@]}"; do
  echo "=== $preset: build"
  start=$SECONDS
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset"
  summary+=("$preset build: $((SECONDS - start)) s")
  if [ "$preset" = "${presets[0]}" ]; then
    # The Debian package of the tools, unpacked into a scratch root in the build tree (never the
    # machine's own root): what it installs must run from there.
    echo "=== $preset: Debian package"
    scratch="build/$preset/deb-root"
    rm -rf "$scratch" "build/$preset/package"
    if (cd "build/$preset" && cpack -G DEB > cpack.log 2>&1) &&
       dpkg -x "build/$preset"/package/kestupdater-tools_*.deb "$scratch" &&
       "$scratch/usr/bin/kestpack" --version && [ -s "$scratch/usr/share/man/man1/kestpack.1" ] &&
       /usr/bin/python3 "$scratch/usr/share/kestupdater/kestrehearse/kestrehearse" --version &&
       /usr/bin/python3 -c "import sys; sys.path.insert(0, sys.argv[1]); import kestsim.appliance" \
         "$scratch/usr/share/kestupdater/kestrehearse"; then
      summary+=("$preset package: ok")
    else
      status=1; summary+=("$preset package: FAILED (build/$preset/cpack.log)")
    fi
  fi
  echo "=== $preset: unit tests"
  start=$SECONDS
  if ! ctest --preset "$preset" -j2; then status=1; summary+=("$preset unit: FAILED"); else summary+=("$preset unit: ok"); fi
  summary[-1]+=", $((SECONDS - start)) s"
  echo "=== $preset: end-to-end tests"
  # Most scenarios wait on loop devices and commands rather than on a core: four workers keep two cores
  # busy. The rehearsal tool's scenarios sit through the real verification pauses, so they get workers
  # of their own, and run in the first build only: the updater they drive is the one every other scenario
  # runs in each build.
  start=$SECONDS
  e2e=(env KEST_BUILD_DIR="build/$preset" /usr/bin/python3 -m pytest -q -p no:cacheprovider)
  if "${e2e[@]}" -n 4 --ignore=tests/e2e/test_kestrehearse.py tests/e2e &&
     { [ "$preset" != "${presets[0]}" ] || "${e2e[@]}" -n 8 tests/e2e/test_kestrehearse.py; }; then
    summary+=("$preset e2e: ok")
  else
    status=1; summary+=("$preset e2e: FAILED")
  fi
  summary[-1]+=", $((SECONDS - start)) s"
  if [ "$preset" = "${presets[0]}" ]; then
    # Power cuts at the block level: a reduced set of crash states, with a few reruns per scenario (the full
    # campaign is in the README). The updater under test is the same in every build.
    echo "=== $preset: power cuts (reduced)"
    start=$SECONDS
    if /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/crash/powercut > "build/$preset/powercut.log" 2>&1 &&
       KEST_BUILD_DIR="build/$preset" /usr/bin/python3 tests/crash/powercut_campaign.py --reduced \
         >> "build/$preset/powercut.log" 2>&1; then
      summary+=("$preset power cuts: ok")
    else
      status=1; summary+=("$preset power cuts: FAILED (build/$preset/powercut.log)")
    fi
    summary[-1]+=", $((SECONDS - start)) s"
  fi
done
echo "=== demonstration (build/${presets[0]})"
start=$SECONDS
if ! bash scripts/demo-run.sh "build/${presets[0]}" > "build/${presets[0]}/demo.log" 2>&1; then
  status=1; summary+=("demo: FAILED (build/${presets[0]}/demo.log)")
else
  summary+=("demo: ok")
fi
summary[-1]+=", $((SECONDS - start)) s"
summary+=("all: $SECONDS s")
printf '%s\n' "${summary[@]}"
exit $status
