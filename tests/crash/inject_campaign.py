#!/usr/bin/python3
"""Injection campaign: a complete update of the simulated appliance with the
Nth call of one system call failing (strace -f -e inject=SYSCALL:error=ERRNO:when=N,
counted in the updater and in each command it starts), each in a fresh
sandbox, then checked:

- a failure exit carries its failure line in the system log and the update
  log, and no "Congratulations!!" came before it; an exit 0 is only accepted
  with every step done (new boot set, factory partition updated, package
  staged);
- where the sequence rolls back (the recovery copy and staging failures), the
  boot partition holds the old set; a half-written one only with the old
  images complete in kestb@ckup;
- the boot lock is free, the install-flag counter at 0, nothing mounted and
  nothing of the run still running.

N runs over a spread of the calls the updater itself makes of that kind in
a reference run.

    /usr/bin/python3 tests/crash/inject_campaign.py [--build-dir build/ci] [--only write] [--out table.md]
"""
import time

from campaign import Trial, arguments, elapsed, reference_calls, table
from crash_safety import after_failure, inject_wrapper
from update_appliance import run_update

INJECTIONS = [("write", "ENOSPC"), ("write", "EIO"), ("read", "EIO"), ("rename", "EIO"), ("fsync", "EIO"),
              ("mount", "EIO"), ("umount2", "EBUSY"), ("openat", "EACCES"), ("clone", "EAGAIN"),
              ("statfs", "EIO")]  # the updater forks through clone
PER_SYSCALL = 9


def spread(count, points=PER_SYSCALL):
    """About `points` call numbers from 1 to `count`, denser at the start."""
    if count <= points:
        return list(range(1, count + 1))
    picks = {1, 2, 3, count}
    step = (count - 3) / (points - 4)
    picks.update(round(3 + step * i) for i in range(1, points - 4))
    return sorted(picks)


def main():
    args = arguments(__doc__.splitlines()[0])
    start = time.monotonic()
    own, _ = reference_calls(args)
    trials = []
    for syscall, errno_name in INJECTIONS:
        calls = own.get(syscall, [])
        for n in spread(len(calls)):
            trials.append((f"{syscall}={errno_name} #{n}", calls[n - 1][:60], syscall, errno_name, n))
    trials = [t for t in trials if args.only in t[0]]
    rows = []
    for name, what, syscall, errno_name, n in trials:
        with Trial(args) as t:
            r = run_update(t.sb, wrapper=inject_wrapper(syscall, errno_name, n))
            faults, outcome = after_failure(t.sb, r, t.listing)
        row = [name, what, outcome, "; ".join(faults) or "ok"]
        rows.append(row)
        print(" | ".join(str(c) for c in row), flush=True)
    print(f"\n{len(rows)} injections in {elapsed(start)}; {sum(r[-1] != 'ok' for r in rows)} with faults\n")
    table(["injection", "the updater's own call", "outcome", "faults"], rows, args.out)
    return 1 if any(r[-1] != "ok" for r in rows) else 0


if __name__ == "__main__":
    raise SystemExit(main())
