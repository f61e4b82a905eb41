#!/usr/bin/python3
"""Kill campaign: a complete update of the simulated appliance killed with
SIGKILL at many points, each in a fresh sandbox, then checked:

- the boot partition holds the old set or the new one (every new image and
  the package's list lines), or the old images are complete in kestb@ckup;
- the boot semaphore is back at 1 and nothing of the killed run still runs;
- the same update run again completes with 0 (and then everything is done)
  or fails with its failure line; either way the lock is free, the
  install-flag counter back at 0 and nothing mounted.

Kill points: the updater's Nth entry into wait4 (one per command it runs:
every backup copy, image copy, list rebuild, factory step and staging move),
mount, umount2, rename, statfs and the 5-second pause, by strace; and time
offsets from the start.

    /usr/bin/python3 tests/crash/kill_campaign.py [--build-dir build/ci] [--only wait4] [--out table.md]
"""
import signal
import time

from campaign import Trial, arguments, elapsed, reference_calls, table
from crash_safety import (after_kill, backup_complete, kill_after, kill_wrapper, second_run, start_update)

KILLED_SYSCALLS = ("wait4", "mount", "umount2", "rename", "statfs", "clock_nanosleep")
# The flash phase before the pause takes a fraction of a second and the rest
# of the run about as long after it: dense there, sparse in the pause.
TIME_OFFSETS = ([round(0.02 * i, 2) for i in range(1, 16)] + [1.0, 2.5, 4.0]
                + [round(5.0 + 0.05 * i, 2) for i in range(1, 13)])


def last_progress(sb):
    try:
        return sb.read_text("/tmp/update.progress").split(":")[0] + ":" + sb.read_text(
            "/tmp/update.progress").split(":")[1]
    except (FileNotFoundError, IndexError):
        return "-"


def trial(args, name, step, kill):
    with Trial(args) as t:
        killed = kill(t.sb)
        if not killed:
            return [name, step, "-", "run ended first", "", "", ""]
        progress = last_progress(t.sb)
        faults, state = after_kill(t.sb, t.listing)
        backup = "complete" if backup_complete(t.sb) else "-"
        more, rc = second_run(t.sb, t.listing)
        faults += more
        return [name, step, progress, state, backup, rc, "; ".join(faults) or "ok"]


def by_syscall(syscall, nth):
    def kill(sb):
        proc = start_update(sb, wrapper=kill_wrapper(syscall, nth))
        proc.wait(timeout=120)
        return proc.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
    return kill


def by_time(seconds):
    def kill(sb):
        # The offsets are laid out around the real pause, and what is killed
        # must be the updater itself, not an strace skipping the pause in
        # front of it (the updater would run on without its tracer).
        return kill_after(start_update(sb, skip_pause=False), seconds)
    return kill


def main():
    args = arguments(__doc__.splitlines()[0])
    start = time.monotonic()
    own, _ = reference_calls(args)
    points = []
    for syscall in KILLED_SYSCALLS:
        for n, what in enumerate(own.get(syscall, []), 1):
            points.append((f"{syscall} #{n}", what, by_syscall(syscall, n)))
    points += [(f"t={s}s", "", by_time(s)) for s in TIME_OFFSETS]
    points = [p for p in points if args.only in p[0]]
    rows = []
    for name, step, kill in points:
        row = trial(args, name, step[:60], kill)
        rows.append(row)
        print(" | ".join(str(c) for c in row), flush=True)
    print(f"\n{len(rows)} kill points in {elapsed(start)}; "
          f"{sum(r[-1] not in ('ok', '') for r in rows)} with faults\n")
    table(["kill point", "step", "progress", "boot after kill", "backup", "2nd run", "faults"], rows, args.out)
    return 1 if any(r[-1] not in ("ok", "") for r in rows) else 0


if __name__ == "__main__":
    raise SystemExit(main())
