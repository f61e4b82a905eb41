"""What the crash campaigns share: the build, a fresh appliance per trial,
a reference run that names the steps, and the table they print."""
import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [os.path.join(PROJECT, "tests", "e2e"), os.path.join(PROJECT, "src", "tools")]

from kestsim.sandbox import Sandbox  # noqa: E402
from crash_safety import crash_appliance, under_strace  # noqa: E402
from update_appliance import run_update  # noqa: E402


def arguments(description, only="run only the points whose name contains this text", more=()):
    """The options every campaign takes, and `more` ((flags, keywords) pairs) of its own."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build-dir", default=os.environ.get("KEST_BUILD_DIR", os.path.join(PROJECT, "build", "ci")))
    parser.add_argument("--only", default="", help=only)
    parser.add_argument("--out", help="also write the table to this file")
    for flags, keywords in more:
        parser.add_argument(*flags, **keywords)
    args = parser.parse_args()
    args.build_dir = os.path.realpath(args.build_dir)
    os.environ["KEST_BUILD_DIR"] = args.build_dir
    args.updater = os.path.join(args.build_dir, "src", "updater", "updater")
    args.kestcksum = os.path.join(args.build_dir, "src", "tools", "kestcksum")
    for program in (args.updater, args.kestcksum):
        if not os.access(program, os.X_OK):
            parser.error(f"{program} is not built")
    return args


class Trial:
    """A sandbox with a fresh appliance; `listing` is the new boot set's list."""

    def __init__(self, args):
        self.args = args

    def __enter__(self):
        self.sb = Sandbox().__enter__()
        try:
            self.listing = crash_appliance(self.sb, self.args.updater, self.args.kestcksum)
        except BaseException:
            self.sb.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        return self.sb.__exit__(*exc)


TRACED = "execve,wait4,mount,umount2,clock_nanosleep,rename,statfs,fsync,write,read,openat,clone,clone3,vfork,fork"


def reference_calls(args, traced=TRACED):
    """One complete update under strace -f: for each system call of the
    updater's own process, the list of its calls in order, each described by
    what it was doing (for wait4: the command it waited for); and how many
    calls of each kind every process made in total."""
    with Trial(args) as t:
        r = run_update(t.sb, wrapper=under_strace("-f", "-e", f"trace={traced}", output="/run/trace"))
        if r.rc != 0:
            raise SystemExit(f"the reference update failed ({r.rc}): {t.sb.syslog_texts()[-5:]}")
        lines = t.sb.read_text("/run/trace").splitlines()
    main = lines[0].split()[0]
    own, totals = {}, {}
    pending_waits = []
    for line in lines:
        pid, rest = line.split(None, 1)
        m = re.match(r"(?:<\.\.\. )?(\w+)", rest)
        if rest.startswith(("---", "+++")):
            continue  # signals and exits
        name = m.group(1) if m else "?"
        if "resumed>" not in rest:
            totals[name] = totals.get(name, 0) + 1
        if pid != main:
            # A command is named by the first program it runs that is not a shell.
            e = re.match(r'execve\("([^"]+)", \[(.*?)\]', rest)
            if e and os.path.basename(e.group(1)) not in ("sh", "env"):
                for entry in pending_waits:
                    if entry[1] is None:
                        entry[1] = " ".join(a.strip('"') for a in e.group(2).split(", ")[:4])
                        break
            continue
        if "resumed>" in rest:
            continue
        entry = [name, None]
        if name == "wait4":
            if "WNOHANG" in rest:
                entry[1] = "poll of a running command"  # how many depends on its speed
            else:
                pending_waits.append(entry)
        else:
            entry[1] = rest[:90]
        own.setdefault(name, []).append(entry)
    return {name: [e[1] or "" for e in entries] for name, entries in own.items()}, totals


def table(header, rows, out=None):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    fmt = "| " + " | ".join(f"{{:{w}}}" for w in widths) + " |"
    text = [fmt.format(*header), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    text += [fmt.format(*[str(c) for c in r]) for r in rows]
    print("\n".join(text))
    if out:
        with open(out, "w") as f:
            f.write("\n".join(text) + "\n")


def elapsed(start):
    return f"{time.monotonic() - start:.0f}s"
