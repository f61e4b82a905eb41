#!/bin/bash
# Installs, from Debian's packages and only when missing, everything the build,
# the tests and the demonstration need. Run as root on Debian 12.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build pkg-config make ccache
  libgtest-dev googletest
  libjson-c-dev libsodium-dev libdeflate-dev zlib1g-dev
  libblkid-dev
  scdoc
  e2fsprogs btrfs-progs util-linux fdisk mount xz-utils gzip rsync procps kmod strace
  python3 python3-pytest python3-pytest-xdist
  fuse3 python3-fusepy
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
