#!/usr/bin/env python3
"""The power-cut campaign: records each scenario's update at the block level,
checks every crash state it builds against the invariant, reruns the update
from them, and prints the table (tests/crash/RESULTS.md keeps the last full
one). Root; it needs the build's updater, kestcksum and cpuid probe.

    powercut_campaign.py             every scenario, every state, every rerun
    powercut_campaign.py --reduced   what CI runs: fewer states, a few reruns
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "powercut"), HERE]
import harness  # noqa: E402
from campaign import arguments  # noqa: E402


def main():
    args = arguments(__doc__.splitlines()[0], only="the scenarios whose name contains this text", more=(
        (("--reduced",), {"action": "store_true", "help": "the reduced set CI runs"}),
        (("--reruns",), {"type": int, "default": None, "help": "rerun at most this many states per scenario"})))
    workdir = os.path.join(args.build_dir, f"powercut-{os.getpid()}")
    rows, failed = [], False
    for name, scenario in harness.SCENARIOS.items():
        if args.only not in name:
            continue
        began = time.monotonic()
        recording = harness.record(scenario, args, workdir)
        flushes = sum(1 for e in recording.events if e[0] == "F")
        writes = sum(1 for e in recording.events if e[0] == "W")
        reduced = {"prefixes": 1, "subsets": 1, "every": 2}
        if scenario.canary:
            # A listed archive is torn in the state where every write up to a
            # flush landed but the archive's own were never pushed: every cut.
            reduced = {"whole_only": True}
        states = harness.crash_states(recording, **(reduced if args.reduced else {}))
        broken, by_design, fsck_dirty = [], [], 0
        with harness.Checker(args) as checker:
            for state in states:
                fsck, faults = checker.check(recording, state)
                fsck_dirty += bool(fsck)
                if faults == [harness.NO_SET]:
                    by_design.append(state)
                elif faults:
                    broken.append((state, faults))
        reruns = args.reruns if args.reruns is not None else (4 if args.reduced else len(states))
        if scenario.canary:
            reruns = 0
        step = max(1, len(states) // max(reruns, 1))
        rerun_states = [s for s in states[::step]][:reruns] if reruns else []
        # A state only a rerun can complete is always rerun.
        rerun_states += [s for s in by_design if s not in rerun_states]
        rerun_broken = []
        for state in rerun_states:
            faults = harness.rerun_faults(recording, state, args)
            if faults:
                rerun_broken.append((state, faults))
        took = time.monotonic() - began
        rows.append((name, writes, flushes, len(states), fsck_dirty, len(broken), len(by_design), len(rerun_states),
                     len(rerun_broken), took))
        if scenario.canary:
            # Its broken states are what it is for.
            if not broken:
                failed = True
                print(f"{name}: no state broke the invariant: the harness cannot see a missing flush", flush=True)
            for state, faults in broken[:2]:
                print(f"{name} (as it must): {state.label}: {'; '.join(faults)}", flush=True)
        else:
            for state, faults in broken + rerun_broken:
                failed = True
                print(f"{name}: {state.label}: {'; '.join(faults)}", flush=True)
        print(f"{name}: {writes} writes, {flushes} flushes, {len(states)} states, {len(broken)} broken, "
              f"{len(by_design)} mixed without a backup by design, "
              f"{len(rerun_states)} reruns, {len(rerun_broken)} failed, {took:.0f} s", flush=True)
    table = ["| scenario | writes | flushes | states checked | ext2 states fsck had to repair | states breaking the "
             "invariant | mixed set, no backup (group update, by design) | reruns | reruns failing | time |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    table += [f"| {n} | {w} | {f} | {s} | {d} | {b} | {g} | {r} | {rb} | {t:.0f} s |"
              for n, w, f, s, d, b, g, r, rb, t in rows]
    print("\n".join(table))
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(table) + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
