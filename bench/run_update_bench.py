#!/usr/bin/env python3
"""Benchmarks of the update itself, run inside the appliance sandbox (as root).

Each figure is the median of several samples measured in the same run as its
yardsticks, on the same files; the archives are built beforehand, outside any
timing and any time-out:
  1. staging of a multi-block 256 MiB root archive, with the progress polling
     and its checksum line (an update with that archive less the same update
     with a tiny one): <= 0.65 x a single-threaded `xz -cd` of the same archive
     from and onto the same volume (on two cores), and <= 1.05 x a bare
     `xz -T0 -cd`, each the median of the per-sample ratios;
  2. a complete update of a sample appliance (96 MiB of boot images), less the
     mandated 5-second pause: <= 1.2 x a raw `cp` of the same bytes to the same
     places (backup, boot partition, recovery copy) plus `sync`;
  3. peak RSS of the updater itself (not of xz, whose buffers follow the
     archive's block size and thread count) for a 16 MiB and a 256 MiB
     archive: the larger may not need more than 1 MiB above the smaller.
Exits 1 when a bound is missed.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(PROJECT, "tests", "e2e"))
sys.path.insert(0, os.path.join(PROJECT, "src", "tools"))
from kestsim.sandbox import Sandbox  # noqa: E402
import update_appliance as ua  # noqa: E402

MIB = 1 << 20
PAUSE = 5.0
# No time-out a sample could reach; a hung run still ends.
RUN_LIMIT = 1800


def timed(sb, argv, cwd="/", env=None):
    start = time.perf_counter()
    r = sb.run(argv, cwd=cwd, env=env, timeout=RUN_LIMIT)
    elapsed = time.perf_counter() - start
    if r.rc != 0:
        sys.exit(f"{argv} failed ({r.rc}): {r.stderr.decode(errors='replace')} {sb.syslog_texts()[-5:]}")
    return elapsed, r


def build_archive(directory, mib):
    """A multi-block xz archive (as `xz -T0` writes it) of `mib` MiB of what a
    root file system holds, this machine's own programs and libraries, made
    once on the host."""
    path = os.path.join(directory, f"rootfs-{mib}.xz")
    if not os.path.exists(path):
        content = ("find /usr/bin /usr/lib/x86_64-linux-gnu /usr/share -xdev -type f -size -8M -print0 | sort -z | "
                   f"xargs -0 cat 2>/dev/null | head -c {mib * MIB}")
        subprocess.run(["/bin/sh", "-c", f"{content} | xz -1 -T0 > {path}.part"], check=True)
        if os.path.getsize(f"{path}.part") < mib * MIB // 16:
            sys.exit(f"{path}: too little content to pack")
        os.rename(f"{path}.part", path)
    listing = subprocess.run(["xz", "--robot", "--list", path], capture_output=True, text=True, check=True).stdout
    blocks = int(next(l for l in listing.splitlines() if l.startswith("totals")).split("\t")[2])
    if mib > 16 and blocks < 2:
        sys.exit(f"{path} holds one block: no parallel unpacking to measure")
    return path


def appliance(sb, updater, kestcksum, mib, archive, images_mib=0):
    ua.appliance(sb, updater, kestcksum, volume_mb=3 * mib + 4 * images_mib + 64,
                 sizes=(mib * 1024, 1, 1, 1))
    sb.partition(ua.SYSTEM, size_mb=mib + 2 * images_mib + 48, fstype="ext4")
    sb.sh(f"cp {archive} {ua.PATCH}/hda1.tgz")


def median_of(samples):
    return statistics.median(samples)


def staging_bench(updater, kestcksum, archives, samples):
    """Each sample times the update and its yardsticks back to back on the
    package's own archive, and the figure is the median of the per-sample
    ratios: on a shared machine whose speed drifts between samples, a ratio of
    neighbours is stable where a ratio of separate medians is not. The order
    of the update and bare `xz -T0` alternates, so neither is always first
    after the single-threaded run."""
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, 256, archives[1])
        sb.write(f"{ua.PATCH}/noflashupdate", b"")
        sources = {"big": archives[256], "tiny": archives[1]}
        stash = f"{ua.VOLUME}/bench-archive.xz"
        sb.sh(f"cp {archives[256]} {stash}; sync")

        def bare(threads):
            sb.sh(f"rm -f {ua.VOLUME}/bare.tar; sync")
            took = timed(sb, ["/bin/sh", "-c", f"/usr/bin/xz {threads} -cd {stash} > {ua.VOLUME}/bare.tar"],
                         env={"XZ_DEFAULTS": ""})[0]
            sb.sh(f"rm -f {ua.VOLUME}/bare.tar; sync")
            return took

        def update(size):
            sb.sh(f"cp {sources[size]} {ua.PATCH}/hda1.tgz; rm -f {ua.VOLUME}/KestUpgrade.tar; sync")
            return timed(sb, [ua.PROGRAM, "-x"])[0]

        rows = []
        for sample in range(samples):
            row = {"xz -T1": bare("-T1")}
            for name in (("xz -T0", "big") if sample % 2 == 0 else ("big", "xz -T0")):
                row[name] = bare("-T0") if name == "xz -T0" else update("big")
            row["tiny"] = update("tiny")
            row["staging"] = row["big"] - row["tiny"]
            rows.append(row)
        print("samples (s):", "; ".join(", ".join(f"{k} {v:.2f}" for k, v in row.items()) for row in rows))
        single = median_of([r["staging"] / r["xz -T1"] for r in rows])
        parallel = median_of([r["staging"] / r["xz -T0"] for r in rows])
        m = {k: median_of([r[k] for r in rows]) for k in rows[0]}
        print(f"staging 256 MiB, {samples} samples: median {m['staging']:.2f} s (update {m['big']:.2f} s less "
              f"{m['tiny']:.2f} s); xz -T1 -cd median {m['xz -T1']:.2f} s, xz -T0 -cd median {m['xz -T0']:.2f} s; "
              f"median ratios {single:.3f} x single-threaded, {parallel:.3f} x bare xz -T0")
        return single <= 0.65 and parallel <= 1.05


def full_update_sample(updater, kestcksum, archive):
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, 1, archive, images_mib=96)
        big = {"zImage": 48, "rd.gz": 48}
        for name, mib in big.items():
            sb.sh(f"head -c {mib * MIB} /dev/urandom > {ua.PATCH}/{name}")
        sb.partition(ua.BOOT, size_mb=256, files={n: os.urandom(mib * MIB) for n, mib in big.items()})
        r = sb.run([kestcksum, "--", "zImage", "rd.gz", "grub_cksum.kest", "VERSION", "updater"], cwd=ua.PATCH)
        sb.write(f"{ua.PATCH}/checksum.kest", r.stdout)
        raw = (f"mkdir -p /tmp/bootmnt /tmpRoot {ua.VOLUME}/rawbk && mount {ua.BOOT} /tmp/bootmnt && "
               f"cp /tmp/bootmnt/zImage /tmp/bootmnt/rd.gz {ua.VOLUME}/rawbk/ && "
               f"cp {ua.PATCH}/zImage {ua.PATCH}/rd.gz {ua.PATCH}/grub_cksum.kest {ua.PATCH}/checksum.kest "
               f"/tmp/bootmnt/ && umount /tmp/bootmnt && mount {ua.SYSTEM} /tmpRoot && mkdir -p /tmpRoot/.kest/patch && "
               f"cp {ua.PATCH}/zImage {ua.PATCH}/rd.gz {ua.PATCH}/VERSION {ua.PATCH}/updater /tmpRoot/.kest/patch/ && "
               f"umount /tmpRoot && cp {ua.PATCH}/hda1.tgz {ua.VOLUME}/raw.tgz && sync")
        cp_time = timed(sb, ["/bin/sh", "-c", raw])[0]
        sb.sh(f"rm -rf {ua.VOLUME}/rawbk {ua.VOLUME}/raw.tgz; sync")
        update_time = timed(sb, [ua.PROGRAM])[0] - PAUSE
        return update_time, cp_time


def full_update_bench(updater, kestcksum, archives, samples):
    update, cp = zip(*(full_update_sample(updater, kestcksum, archives[1]) for _ in range(samples)))
    ratio = median_of(update) / median_of(cp)
    print(f"full update, 96 MiB of images, median of {samples}: update {median_of(update):.2f} s without the "
          f"pause, cp + sync {median_of(cp):.2f} s ({ratio:.2f} x)")
    return ratio <= 1.2


# The updater's own high-water mark, read from /proc until it exits (its
# children, xz above all, have theirs: wait4 would report the largest).
PEAK_PROBE = """
import subprocess, sys, time
child = subprocess.Popen(sys.argv[1:])
peak = 0
while child.poll() is None:
    try:
        with open(f"/proc/{child.pid}/status") as status:
            peak = max([peak] + [int(l.split()[1]) for l in status if l.startswith("VmHWM:")])
    except OSError:
        pass
    time.sleep(0.005)
print(peak)
sys.exit(child.returncode)
"""


def peak_rss_kib(updater, kestcksum, mib, archive):
    with Sandbox() as sb:
        appliance(sb, updater, kestcksum, mib, archive)
        sb.write(f"{ua.PATCH}/noflashupdate", b"")
        _, r = timed(sb, ["/usr/bin/python3", "-c", PEAK_PROBE, ua.PROGRAM, "-x"])
        return int(r.stdout.decode().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=5, help="samples per figure (at least 3)")
    args = parser.parse_args()
    samples = max(args.samples, 3)
    build = os.path.realpath(os.environ.get("KEST_BUILD_DIR", os.path.join(PROJECT, "build", "ci")))
    updater = os.path.join(build, "src", "updater", "updater")
    kestcksum = os.path.join(build, "src", "tools", "kestcksum")
    scratch = os.path.join(build, "bench-archives")
    os.makedirs(scratch, exist_ok=True)
    archives = {mib: build_archive(scratch, mib) for mib in (1, 16, 256)}

    ok = staging_bench(updater, kestcksum, archives, samples)
    ok = full_update_bench(updater, kestcksum, archives, samples) and ok
    small = peak_rss_kib(updater, kestcksum, 16, archives[16])
    large = peak_rss_kib(updater, kestcksum, 256, archives[256])
    print(f"peak RSS: {small} KiB with a 16 MiB archive, {large} KiB with 256 MiB")
    ok = large <= small + 1024 and ok
    print("all bounds met" if ok else "a bound was missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
