"""The updater's progress entries ("<stage>:<value>:" in /tmp/update.progress),
their stages as the exit-status table names them, and one bar for the whole
update drawn from them."""
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
with open(os.path.join(os.path.dirname(HERE), "exit_statuses.json"), encoding="utf-8") as _table:
    EXIT_TABLE = json.load(_table)
STAGES = EXIT_TABLE["stages"]

# Where each stage's 0..100 lies on the one bar of the whole update.
BAR_SPANS = {"A": (0, 10), "P": (10, 80), "C": (80, 99), "R": (100, 100), "S": (100, 100)}
# The entry the updater writes before it lets the written images settle and verifies them.
VERIFY_PAUSE_ENTRY = ("P", 60)
RED, RESET = "\033[31m", "\033[0m"


def entry_of(text):
    """(stage, value) of a progress entry; None for text that is no entry the service would read."""
    m = re.match(r"([APCRS]):(-?\d+):", text)
    return (m.group(1), int(m.group(2))) if m and int(m.group(2)) <= 100 else None


def overall_percent(letter, value):
    low, high = BAR_SPANS.get(letter, (0, 0))
    return low + (high - low) * max(0, min(value, 100)) // 100


class Bar:
    """One bar for the whole update: redrawn in place on a terminal, one line
    per change elsewhere (a log), or nothing at all when `quiet_unless_tty`
    and the stream is no terminal."""

    def __init__(self, stream=None, quiet_unless_tty=False):
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.quiet = quiet_unless_tty and not self.tty
        self.shown, self.percent = None, 0

    def draw(self, percent, label, error=False):
        if self.quiet:
            return
        bar = "#" * (percent * 40 // 100)
        text = f"{RED}error {label}{RESET}" if error and self.tty else (f"error {label}" if error else label)
        line = f"  [{bar:<40}] {percent:>3}%  {text:<46}"
        if line == self.shown:
            return
        self.shown = line
        if self.tty:
            print("\r" + line, end="", file=self.stream, flush=True)
        else:
            print(line.rstrip(), file=self.stream, flush=True)

    def entry(self, entry, waited=0.0):
        """Draws a progress entry; `waited` is how long it has stood."""
        letter, value = entry
        if value < 0:
            self.draw(self.percent, f"{-value} at {STAGES.get(letter, '?')}", error=True)
        elif entry == VERIFY_PAUSE_ENTRY and waited > 0.5:
            self.draw(self.percent, f"pause before verifying the images ({waited:.0f}s)")
        else:
            self.percent = overall_percent(letter, value)
            self.draw(self.percent, "done" if letter in "RS" else STAGES.get(letter, "?"))

    def end(self):
        if self.tty and self.shown is not None:
            print(file=self.stream)
        self.shown = None
