"""A demonstration update on a simulated appliance.

Builds a small but complete update package (VERSION, boot images, checksum
list, an xz-compressed root archive, a packages directory), a simulated
appliance (installed VERSION and info files, boot and factory partitions, a
data volume) inside the appliance sandbox, runs `updater` on it and shows what
the update service and a person would want to see: the progress entries as
they change, the exit status, the update log, the system-log lines, the boot
partition before and after and what is staged on the volume. A second update
then fails after its flash phase and puts the boot partition back.
"""
import argparse
import os
import shutil
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(PROJECT, "src", "tools"))
from kestsim.appliance import PATCH, build_appliance, load_profile  # noqa: E402
from kestsim.package import copy_into, kestcksum_path, make_sample, write_package  # noqa: E402
from kestsim.progress import Bar, entry_of  # noqa: E402
from kestsim.sandbox import Sandbox  # noqa: E402

BOLD, DIM, GREEN, RED, RESET = "\033[1m", "\033[2m", "\033[32m", "\033[31m", "\033[0m"
if not sys.stdout.isatty():
    BOLD = DIM = GREEN = RED = RESET = ""



def heading(text):
    print(f"\n{BOLD}== {text}{RESET}")


def build_packages(build_dir):
    """The update package to KOS 7.2-72806, and one to 7.2-72807 whose root
    archive was cut short in the download; both in the build tree."""
    good, bad = os.path.join(build_dir, "demo-update"), os.path.join(build_dir, "demo-update-damaged")
    for directory in (good, bad):
        shutil.rmtree(directory, ignore_errors=True)
    make_sample(good, build_dir)
    make_sample(bad, build_dir, build=72807, root_archive=b"a root archive cut short in the download")
    return good, bad


def build_appliance_and_package(sb, build_dir, package):
    """The current-raid profile's appliance (KOS 7.1-69057) with the package in its patch directory."""
    build_appliance(sb, load_profile("current-raid", []), kestcksum_path(build_dir))
    copy_into(sb, package, PATCH)


def show_partition(sb, node):
    files = sb.partition_files(node)
    for name in sorted(files):
        data = files[name]
        print(f"  {name:<24} {len(data):>9} bytes  crc {zlib.crc32(data):>10}")
    return files


def show_volume(sb):
    for name in sorted(sb.listdir("/volume1")):
        path = f"/volume1/{name}"
        if name == os.path.basename(PATCH):
            continue
        if os.path.isdir(sb.host_path(path)):
            print(f"  {name + '/':<30} " + ", ".join(sorted(sb.listdir(path))))
        else:
            data = sb.read(path)
            print(f"  {name:<30} {len(data):>9} bytes")
    if sb.exists("/volume1/checksum.kest"):
        print(f"  {DIM}checksum.kest: {sb.read_text('/volume1/checksum.kest').strip()}{RESET}")


def colour(rc):
    return f"{GREEN if rc == 0 else RED}{rc}{RESET}"


def show_result(rc, lines):
    print(f"  exit status: {colour(rc)}")
    for pri, text in lines:
        print(f"  <{pri}> {text}")


def make_recovery_copy(sb, build_dir):
    """A recovery copy as an earlier update left it on the system partition."""
    sb.sh("mkdir -p /tmpRoot && mount /dev/md0 /tmpRoot")
    images = {name: sb.read(f"{PATCH}/{name}") for name in ("zImage", "rd.gz", "grub_cksum.kest")}
    write_package("/tmpRoot/.kest/patch", images, kestcksum_path(build_dir), sb=sb)


def run_with_progress(sb, argv, cwd):
    """Runs the updater and draws one bar for the whole update from its progress
    entries, naming the stage it is in and the verification pause while it waits."""
    def read_entry():
        try:
            return sb.read("/tmp/update.progress").decode(errors="replace")
        except FileNotFoundError:
            return ""

    last = read_entry()  # what an earlier run left is not this run's
    proc = sb.spawn(argv, cwd=cwd)
    bar, entry, since = Bar(), None, time.monotonic()
    bar.draw(0, "starting")
    while True:
        done = proc.poll() is not None
        text = read_entry()
        if text and text != last:
            last, since = text, time.monotonic()
            entry = entry_of(text)
            if entry:
                bar.entry(entry)
        elif entry:
            bar.entry(entry, time.monotonic() - since)
        if done:
            break
        time.sleep(0.05)
    bar.end()
    out, err = proc.communicate()
    return proc.returncode, out, err


def log_lines_since(sb, seen):
    """The update log's lines written after its first `seen` characters."""
    text = sb.read_text("/var/log/kestupdate.log") if sb.exists("/var/log/kestupdate.log") else ""
    return text[seen:].splitlines(), len(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default=os.path.join(PROJECT, "build", "default"))
    args = parser.parse_args()
    build_dir = os.path.realpath(args.build_dir)

    with Sandbox() as sb:
        heading("A simulated appliance: KOS 7.1-69057, boot partition /dev/kestboot2, data volume /volume1")
        print("  building the appliance (profile current-raid) and an update package to KOS 7.2-72806 ...",
              flush=True)
        good, bad = build_packages(build_dir)
        build_appliance_and_package(sb, build_dir, good)
        print(f"  update package in {PATCH}: " + ", ".join(sb.listdir(PATCH)))

        heading("updater -h")
        r = sb.run([f"{PATCH}/updater", "-h"], cwd=PATCH)
        print("  " + r.stdout.decode().replace("\n", "\n  ").rstrip())

        heading("Version check from the installation environment: updater -d " + PATCH)
        sb.remove("/initrd")  # the installation environment has no /initrd
        r = sb.run([f"{PATCH}/updater", "-d", PATCH], cwd="/")
        show_result(r.rc, lines=sb.syslog()[-2:])
        sb.mkdir("/initrd")

        heading("Recovery copy check: updater -a /tmpRoot")
        make_recovery_copy(sb, build_dir)
        r = sb.run([f"{PATCH}/updater", "-a", "/tmpRoot"], cwd="/")
        print(f"  intact copy        -> exit status {colour(r.rc)}")
        data = bytearray(sb.read("/tmpRoot/.kest/patch/zImage"))
        data[len(data) // 2] ^= 0x01
        sb.write("/tmpRoot/.kest/patch/zImage", bytes(data))
        r = sb.run([f"{PATCH}/updater", "-a", "/tmpRoot"], cwd="/")
        print(f"  one bit flipped    -> exit status {colour(r.rc)}   {sb.syslog()[-1][1]}")

        heading("Boot partition before the update")
        before = show_partition(sb, "/dev/kestboot2")

        heading(f"Running {PATCH}/updater (KOS 7.1-69057 -> 7.2-72806)")
        _, log_seen = log_lines_since(sb, 0)
        syslog_seen = len(sb.syslog())
        rc, _, _ = run_with_progress(sb, [f"{PATCH}/updater"], PATCH)
        print(f"  exit status: {colour(rc)}")
        problems = [] if rc == 0 else [f"the update exited with {rc}, not 0"]
        if sb.exists("/tmp/update.progress"):
            print(f"  progress file: {sb.read('/tmp/update.progress')!r}")
        if sb.exists("/tmp/update.message"):
            print(f"  message file: {sb.read_text('/tmp/update.message').strip()}")

        heading("Update log /var/log/kestupdate.log (this update's lines)")
        lines, log_seen = log_lines_since(sb, log_seen)
        for line in lines:
            print(f"  {line}")

        heading("System log of this update (priority, tag:line text)")
        for pri, text in sb.syslog()[syslog_seen:]:
            print(f"  <{pri}> {text}")

        heading("Boot partition after the update")
        after = show_partition(sb, "/dev/kestboot2")
        changed = sorted(n for n in after if before.get(n) != after[n])
        print(f"  {DIM}changed or added: {', '.join(changed) or 'nothing'}{RESET}")

        heading("Volume /volume1 after the update: what the next boot applies")
        show_volume(sb)

        heading("A second update (7.2-72807) that fails after the flash phase and rolls back")
        copy_into(sb, bad, PATCH)
        syslog_seen = len(sb.syslog())
        print(f"  its root archive is damaged; -x forces unpacking it on the volume")
        rc, _, _ = run_with_progress(sb, [f"{PATCH}/updater", "-x"], PATCH)
        print(f"  exit status: {colour(rc)}   progress file: {sb.read('/tmp/update.progress')!r}")
        # A staging failure: error 26 at the post-action stage, after which the images go back.
        if rc != 26 or not sb.read("/tmp/update.progress").startswith(b"C:-26:"):
            problems.append(f"the failing update exited with {rc} and progress "
                            f"{sb.read('/tmp/update.progress')!r}, not 26 and C:-26")
        for pri, text in sb.syslog()[syslog_seen:]:
            if any(key in text for key in ("flash update", "verify", "Fail", "fail", "rollback", "restore")):
                print(f"  <{pri}> {text}")
        lines, log_seen = log_lines_since(sb, log_seen)
        print("  update log of this run:")
        for line in lines:
            print(f"    {line}")

        heading("Boot partition after the failed update")
        rolled = show_partition(sb, "/dev/kestboot2")
        same = rolled == after
        print(f"  {GREEN if same else RED}{'identical to before the failed update' if same else 'DIFFERS'}{RESET}")
        if not same:
            problems.append("the boot partition was not put back after the failed update")
        if not changed:
            problems.append("the first update changed nothing on the boot partition")
        heading("Volume /volume1 after the failed update")
        show_volume(sb)
    heading("What was shown")
    print("  - updater -h, -d (the version gate from the installation environment), -a (the recovery copy check)")
    print("  - an update that wrote the new boot images, verified them after a pause and staged the rest on the volume")
    print("  - an update whose staging failed after the flash phase: the old boot images were put back")
    heading("What to try next")
    print("  - kestpack create / check / info (beside the updater in the build): make and inspect a package of your own")
    print("  - src/tools/kestrehearse PACKAGE --profile old-nonraid: what a package does to another appliance")
    print("  - src/tools/kestrehearse PACKAGE --fault kill-flash: a kill during the flash and the run after it")
    for problem in problems:
        print(f"{RED}demonstration failed: {problem}{RESET}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
