#!/usr/bin/env python3
"""Benchmarks of the checksum-list verifier, run through kestcksum -c.

Each figure is the median of several runs (21 by default, at least 3),
measured in the same run as its yardsticks, interleaved with them, on the same
files with a warm page cache:
  1. 8 files, 256 MiB in all: verifier <= 1.15 x `cat FILES > /dev/null`, and
     no slower than GNU `cksum FILES` (which computes its own CRC);
  2. 1000 files of 4 KiB: verifier <= 3 x one `cat` of all of them;
  3. peak RSS of a process verifying case 1, against one verifying a list of
     one tiny file (the probe reports its own VmHWM).
Exits 1 when a bound is missed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
BIG_SIZES = [96, 64, 40, 24, 16, 12, 3, 1]  # MiB, 256 in all
SMALL_COUNT = 1000
SMALL_SIZE = 4096


def spawn(argv, cwd):
    """Runs argv with output to /dev/null; its wall time in seconds."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=null, stderr=subprocess.PIPE)
        _, status = os.waitpid(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed ({proc.returncode}): {err}")
    return elapsed


def peak_rss(probe, directory):
    out = subprocess.run([probe, directory], capture_output=True, text=True, check=True).stdout.split()
    return int(out[1])


def make_files(directory, sizes, kestcksum):
    names = []
    for i, size in enumerate(sizes):
        name = f"f{i:04d}"
        with open(os.path.join(directory, name), "wb") as out:
            remaining = size
            while remaining:
                chunk = min(remaining, 4 * MIB)
                out.write(os.urandom(chunk))
                remaining -= chunk
        names.append(name)
    with open(os.path.join(directory, "checksum.kest"), "wb") as listing:
        subprocess.run([kestcksum, "-s", "-C", directory] + names, stdout=listing, check=True)
    return names


def compare(label, directory, names, kestcksum, repeat, with_cksum):
    spawn(["cat"] + names, directory)  # warm the page cache
    # Interleave the tools so that a noisy neighbour hurts them alike.
    times = {"cat": [], "verify": [], "cksum": []}
    for _ in range(repeat):
        times["cat"].append(spawn(["cat"] + names, directory))
        times["verify"].append(spawn([kestcksum, "-c", directory], directory))
        if with_cksum:
            times["cksum"].append(spawn(["cksum"] + names, directory))
    cat, verify = statistics.median(times["cat"]), statistics.median(times["verify"])
    cksum = statistics.median(times["cksum"]) if with_cksum else float("inf")
    line = f"{label}: verify {verify * 1e3:.1f} ms, cat {cat * 1e3:.1f} ms ({verify / cat:.2f} x cat)"
    if with_cksum:
        line += f", GNU cksum {cksum * 1e3:.1f} ms ({verify / cksum:.2f} x cksum)"
    print(line)
    return verify, cat, cksum


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestcksum", required=True)
    parser.add_argument("--rss-probe", required=True, help="the checksum_peak_rss program")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--dir", default=None, help="where the files go (default: a new temporary directory)")
    args = parser.parse_args()
    args.repeat = max(args.repeat, 3)
    kestcksum = os.path.abspath(args.kestcksum)
    args.rss_probe = os.path.abspath(args.rss_probe)

    root = tempfile.mkdtemp(prefix="checksum_bench.", dir=args.dir)
    failures = []
    try:
        big = os.path.join(root, "big")
        small = os.path.join(root, "small")
        tiny = os.path.join(root, "tiny")
        for d in (big, small, tiny):
            os.mkdir(d)
        big_names = make_files(big, [s * MIB for s in BIG_SIZES], kestcksum)
        small_names = make_files(small, [SMALL_SIZE] * SMALL_COUNT, kestcksum)
        make_files(tiny, [1024], kestcksum)

        verify, cat, cksum = compare("256 MiB in 8 files", big, big_names, kestcksum, args.repeat, True)
        if verify > 1.15 * cat:
            failures.append("256 MiB: verifier slower than 1.15 x cat")
        if verify > cksum:
            failures.append("256 MiB: verifier slower than GNU cksum")

        verify, cat, _ = compare("1000 files of 4 KiB", small, small_names, kestcksum, args.repeat, False)
        if verify > 3 * cat:
            failures.append("1000 x 4 KiB: verifier slower than 3 x cat")

        rss_big = peak_rss(args.rss_probe, big)
        rss_tiny = peak_rss(args.rss_probe, tiny)
        print(f"peak RSS of the verifier: {rss_big} KiB for 256 MiB, {rss_tiny} KiB for 1 KiB")
        if rss_big > rss_tiny + 1024:
            failures.append("peak RSS grows with the size of the files")
    finally:
        shutil.rmtree(root)

    for failure in failures:
        print("FAILED:", failure)
    print("all bounds met" if not failures else f"{len(failures)} bound(s) missed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
