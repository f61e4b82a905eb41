#!/usr/bin/python3
"""Writes the updater's exit statuses and stages, from src/tools/exit_statuses.json
(the table kestrehearse reads), into the README and the manual pages of updater
and kestrehearse, between their "exit-statuses" markers.

    scripts/exit-statuses.py          rewrite the blocks
    scripts/exit-statuses.py --check  exit 1 when a block differs from the table
"""
import json
import os
import sys

PROJECT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
TABLE = os.path.join(PROJECT, "src", "tools", "exit_statuses.json")


def rollback_text(row, stage):
    rollback = row.get("rollback", {}).get(stage)
    if rollback is None:
        return ""
    return "; boot images rolled back" + ("" if rollback == "always" else f" {rollback}")


def rows(table):
    """(status, text) of every status, a staged one once per stage."""
    for row in table["update"]:
        stages = row.get("stages")
        if not stages:
            stage = next(iter(row.get("rollback", {})), None)
            text = row["meaning"] + (f" (stage {stage}{rollback_text(row, stage)})" if stage else "")
            yield str(row["status"]), text
            continue
        yield str(row["status"]), "; ".join(f"at {s}: {t}{rollback_text(row, s)}" for s, t in stages.items())


def stage_text(table):
    return ", ".join(f"{letter} {name}" for letter, name in table["stages"].items())


def markdown(table):
    lines = ["| exit status | meaning |", "|---|---|"]
    lines += [f"| {status} | {text} |" for status, text in rows(table)]
    lines += ["", f"Stages of the last progress entry: {stage_text(table)}."]
    return lines


def scdoc(table):
    lines = []
    for status, text in rows(table):
        lines += [f"*{status}*", f"\t{text}", ""]
    lines += [f"Stages of the last progress entry: {stage_text(table)}."]
    return lines


TARGETS = [
    # file, marker that opens the block, marker that closes it, renderer
    ("README.md", "<!-- exit-statuses: written from src/tools/exit_statuses.json by scripts/exit-statuses.py -->",
     "<!-- end of exit-statuses -->", markdown),
    ("doc/man/kestrehearse.1.scd", "; exit-statuses: written from src/tools/exit_statuses.json by scripts/exit-statuses.py",
     "; end of exit-statuses", scdoc),
    ("doc/man/updater.8.scd", "; exit-statuses: written from src/tools/exit_statuses.json by scripts/exit-statuses.py",
     "; end of exit-statuses", scdoc),
]


def rewritten(text, begin, end, block):
    head, sep, rest = text.partition(begin + "\n")
    if not sep or end not in rest:
        raise SystemExit(f"exit-statuses: the markers are missing ({begin!r})")
    return head + begin + "\n" + "\n".join(block) + "\n" + end + rest.split(end, 1)[1]


def main(argv):
    with open(TABLE, encoding="utf-8") as f:
        table = json.load(f)
    stale = []
    for name, begin, end, render in TARGETS:
        path = os.path.join(PROJECT, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        new = rewritten(text, begin, end, render(table))
        if new != text:
            stale.append(name)
            if "--check" not in argv:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(new)
    if stale and "--check" in argv:
        print("exit statuses differ from src/tools/exit_statuses.json in: " + ", ".join(stale)
              + " (run scripts/exit-statuses.py)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
