#!/usr/bin/env python3
"""Benchmarks of the update itself, run inside the appliance sandbox (as root).

Each figure is measured in the same run as its yardstick, on the same files:
  1. staging decompression of a 256 MiB root archive with the progress
     polling and its checksum line (an update with that archive less the same
     update with a tiny one): <= 1.05 x a bare `xz -cd` of the same archive
     onto the same volume;
  2. a complete update of a sample appliance (96 MiB of boot images), less the
     mandated 5-second pause: <= 1.5 x a raw `cp` of the same bytes to the same
     places (backup, boot partition, recovery copy) plus `sync`;
  3. peak RSS of the updater for a 16 MiB and a 256 MiB archive: the larger may
     not need more than 1 MiB above the smaller.
Exits 1 when a bound is missed.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(PROJECT, "tests", "e2e"))
sys.path.insert(0, os.path.join(PROJECT, "tests", "sandbox"))
from kestsandbox import Sandbox  # noqa: E402
import update_appliance as ua  # noqa: E402

MIB = 1 << 20
PAUSE = 5.0


def timed(sb, argv, cwd="/"):
    start = time.perf_counter()
    r = sb.run(argv, cwd=cwd)
    elapsed = time.perf_counter() - start
    if r.rc != 0:
        sys.exit(f"{argv} failed ({r.rc}): {r.stderr.decode(errors='replace')} {sb.syslog_texts()[-5:]}")
    return elapsed, r


def archive(sb, mib, path=f"{ua.PATCH}/hda1.tgz"):
    """An xz archive of `mib` MiB of text that packs about as well as a root file system."""
    sb.sh(f"head -c {mib * MIB * 3 // 4} /dev/urandom | base64 -w 0 | head -c {mib * MIB} | xz -1 -T1 > {path}")


def appliance(sb, updater, kestcksum, mib, images_mib=0, archive_mib=None):
    ua.appliance(sb, updater, kestcksum, volume_mb=3 * mib + 4 * images_mib + 64,
                 sizes=(mib * 1024, 1, 1, 1))
    sb.partition(ua.SYSTEM, size_mb=mib + 2 * images_mib + 48, fstype="ext4")
    archive(sb, mib if archive_mib is None else archive_mib)


def staging_bench(updater, kestcksum):
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, 256, archive_mib=1)
        archive(sb, 256, "/run/big.xz")
        archive(sb, 1, "/run/tiny.xz")
        sb.write(f"{ua.PATCH}/noflashupdate", b"")
        best = {"xz": float("inf"), "big": float("inf"), "tiny": float("inf")}
        for _ in range(2):
            sb.sh(f"rm -f {ua.VOLUME}/bare.tar {ua.VOLUME}/KestUpgrade.tar; sync")
            best["xz"] = min(best["xz"], timed(sb, ["/bin/sh", "-c", f"/usr/bin/xz -cd /run/big.xz > "
                                                                     f"{ua.VOLUME}/bare.tar"])[0])
            sb.sh(f"rm -f {ua.VOLUME}/bare.tar; sync")
            for size in ("big", "tiny"):
                sb.sh(f"cp /run/{size}.xz {ua.PATCH}/hda1.tgz; rm -f {ua.VOLUME}/KestUpgrade.tar; sync")
                best[size] = min(best[size], timed(sb, [ua.PROGRAM, "-x"])[0])
        staging = best["big"] - best["tiny"]
        ratio = staging / best["xz"]
        print(f"staging 256 MiB: {staging:.2f} s (update {best['big']:.2f} s less {best['tiny']:.2f} s), "
              f"xz -cd {best['xz']:.2f} s ({ratio:.3f} x)")
        return ratio <= 1.05


def full_update_bench(updater, kestcksum):
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, 1, images_mib=96)
        big = {"zImage": 48, "rd.gz": 48}
        for name, mib in big.items():
            sb.sh(f"head -c {mib * MIB} /dev/urandom > {ua.PATCH}/{name}")
        sb.partition(ua.BOOT, size_mb=256, files={n: os.urandom(mib * MIB) for n, mib in big.items()})
        r = sb.run([kestcksum, "--", "zImage", "rd.gz", "grub_cksum.kest", "VERSION", "updater"], cwd=ua.PATCH)
        sb.write(f"{ua.PATCH}/checksum.kest", r.stdout)
        sb.sh("sync; echo 3 > /proc/sys/vm/drop_caches", check=False)
        raw = (f"mkdir -p /tmp/bootmnt /tmpRoot {ua.VOLUME}/rawbk && mount {ua.BOOT} /tmp/bootmnt && "
               f"cp /tmp/bootmnt/zImage /tmp/bootmnt/rd.gz {ua.VOLUME}/rawbk/ && "
               f"cp {ua.PATCH}/zImage {ua.PATCH}/rd.gz {ua.PATCH}/grub_cksum.kest {ua.PATCH}/checksum.kest "
               f"/tmp/bootmnt/ && umount /tmp/bootmnt && mount {ua.SYSTEM} /tmpRoot && mkdir -p /tmpRoot/.kest/patch && "
               f"cp {ua.PATCH}/zImage {ua.PATCH}/rd.gz {ua.PATCH}/VERSION {ua.PATCH}/updater /tmpRoot/.kest/patch/ && "
               f"umount /tmpRoot && cp {ua.PATCH}/hda1.tgz {ua.VOLUME}/raw.tgz && sync")
        cp_time = timed(sb, ["/bin/sh", "-c", raw])[0]
        sb.sh(f"rm -rf {ua.VOLUME}/rawbk {ua.VOLUME}/raw.tgz; sync")
        update_time = timed(sb, [ua.PROGRAM])[0] - PAUSE
        ratio = update_time / cp_time
        print(f"full update, 96 MiB of images: update {update_time:.2f} s without the pause, "
              f"cp + sync {cp_time:.2f} s ({ratio:.2f} x)")
        return ratio <= 1.5


def peak_rss_kib(updater, kestcksum, mib):
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, mib)
        sb.write(f"{ua.PATCH}/noflashupdate", b"")
        _, r = timed(sb, ["/usr/bin/time", "-f", "%M", ua.PROGRAM, "-x"])
        return int(r.stderr.decode().split()[-1])


def main():
    build = os.path.realpath(os.environ.get("KEST_BUILD_DIR", os.path.join(PROJECT, "build", "ci")))
    updater = os.path.join(build, "src", "updater", "updater")
    kestcksum = os.path.join(build, "src", "tools", "kestcksum")
    ok = staging_bench(updater, kestcksum)
    ok = full_update_bench(updater, kestcksum) and ok
    small, large = peak_rss_kib(updater, kestcksum, 16), peak_rss_kib(updater, kestcksum, 256)
    print(f"peak RSS: {small} KiB with a 16 MiB archive, {large} KiB with 256 MiB")
    ok = large <= small + 1024 and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
