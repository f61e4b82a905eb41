"""The power-cut harness: records one update at the block level, builds the
states a power cut could leave, checks each against the invariant and reruns
the update from it.

Recording: the appliance's boot, factory and system partitions and its data
volume are loop devices over files of the write-logging file system
(writelog.py), so every write that reaches a device and every flush of one is
logged in one order across the four. A mark before the run and one after a
final `sync` bound the run.

States: a write is on its device for good once a flush of that device
followed it; the writes since that device's last flush may each have landed
or not, in any order. Just before every flush of the run completes (and at
its end) the harness takes the state with every write so far, the state with only the flushed
ones, a few prefixes of the unflushed writes in their order and a few random
subsets of them (a write is taken as a whole: the loop driver hands whole
pages to the file).

Checks, for each state, on copies of the images in a sandbox of their own: the
journal of an ext4 image is replayed (what its mount would do) and `e2fsck -fn`
must then find it clean; an ext2 image that `e2fsck -fn` finds unclean is
repaired with `e2fsck -p` as a boot would, and must be repairable. Then the
invariant (see `invariant_faults`). The rerun builds the same appliance in a
fresh sandbox, puts the state's images in place of its partitions and runs
the same update: it must complete with the new set and leave nothing behind.
"""
import dataclasses
import hashlib
import os
import random
import shutil
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path[:0] = [HERE, os.path.join(PROJECT, "tests", "e2e"), os.path.join(PROJECT, "src", "tools")]

import writelog  # noqa: E402
from kestsim.sandbox import Sandbox  # noqa: E402
import update_appliance as ua  # noqa: E402
from crash_safety import crash_appliance, lock_faults, under_strace  # noqa: E402

PYTHON = "/usr/bin/python3"
FSTYPE = {ua.BOOT: "ext2", ua.FACTORY: "ext2", ua.SYSTEM: "ext4", "/dev/kestvol-volume1": "ext4"}
VOLUME_NODE = "/dev/kestvol-volume1"


# ---- recording --------------------------------------------------------------

class Recorder:
    """The write-logging file system, mounted in a mount namespace of its own
    (nothing of it shows on the machine), its files reached through
    /proc/PID/root. `workdir` holds the backing files and the log."""

    def __init__(self, workdir):
        self.workdir = os.path.realpath(workdir)
        self.backing = os.path.join(self.workdir, "backing")
        self.mountpoint = os.path.join(self.workdir, "mnt")
        self.log = os.path.join(self.workdir, "writes.log")

    def __enter__(self):
        shutil.rmtree(self.workdir, ignore_errors=True)
        os.makedirs(self.backing)
        os.makedirs(self.mountpoint)
        self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", PYTHON,
                                      os.path.join(HERE, "writelog.py"), self.backing, self.mountpoint, self.log],
                                     stdout=subprocess.DEVNULL, stderr=open(self.log + ".stderr", "wb"))
        self.images = f"/proc/{self.proc.pid}/root{self.mountpoint}"
        deadline = time.monotonic() + 20
        while True:
            try:
                if os.stat(self.images).st_dev != os.stat(f"/proc/{self.proc.pid}/root{self.workdir}").st_dev:
                    break
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the write-logging file system did not come up: {self.log}.stderr")
            time.sleep(0.05)
        return self

    def mark(self, label):
        try:
            os.close(os.open(f"{self.images}/{writelog.MARK_PREFIX}{label}", os.O_CREAT | os.O_WRONLY))
        except FileExistsError:
            pass

    def __exit__(self, *exc):
        subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "umount", self.mountpoint], capture_output=True)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return False


# ---- scenarios ----------------------------------------------------------------

@dataclasses.dataclass
class Scenario:
    name: str
    argv: tuple = ()
    setup: object = None  # extra setup after the appliance: fn(sb)
    flashes: bool = True  # the run installs a new boot set
    stages: bool = True  # the run stages the root archive
    vault: bool = False  # the run re-keys the vault (-k pre)
    backup: bool = True  # the run backs the old set up before it installs (a group update does not)
    wrapper: tuple = ()  # what the updater runs under
    # The harness's own check: a run whose flush is taken away must break the
    # invariant in some state, or the harness could not see a missing one.
    canary: bool = False


BIOS_MODULE = "/lib/modules/phy_alloc_0803_x64.ko"


def with_bios(sb):
    """A package with a BIOS image the appliance needs: the flash tool is a
    stand-in, so the step writes no device, but it runs between the boot
    images and the staging."""
    sb.write(BIOS_MODULE, b"module")
    for name in ("bios.ROM", "platform.ini"):
        sb.write(f"{ua.PATCH}/{name}", name)
    sb.stand_in(f"{ua.PATCH}/H2OFFT-Lx64")


def no_flash(sb):
    sb.write(f"{ua.PATCH}/noflashupdate", b"")


def _vault_module():
    import test_vault  # noqa: E402 (its keys are derived without the updater's code)
    return test_vault


def with_vault(sb):
    """The re-key appliance: a legacy vault on the boot partition, the old
    libraries in place, the installed build at the last one before the re-key."""
    tv = _vault_module()
    sb.write("/etc.defaults/VERSION", 'majorversion="7"\nbuildnumber="23722"\n')
    sb.kernel("kest_serial", tv.SERIAL + "\n")
    sb.kernel("kest_internal_netif_num", "2\n")
    sb.kernel("kest_mac_addresses", "".join(m + "\n" for m in tv.MACS))
    for lib in tv.LIBS:
        sb.write(lib, b"\x7fELF")


SCENARIOS = {
    "update": Scenario("update"),
    "group update": Scenario("group update", argv=("-g",), stages=False, backup=False),
    "no flash": Scenario("no flash", setup=no_flash, flashes=False),
    "factory and BIOS": Scenario("factory and BIOS", setup=with_bios),
    "update with the archive's sync taken away": Scenario(
        "update with the archive's sync taken away", canary=True,
        wrapper=under_strace("-P", f"{ua.VOLUME}/KestUpgrade.tar", "-e", "trace=fsync", "-e", "inject=fsync:retval=0")),
    "-k pre re-key": Scenario("-k pre re-key", argv=("-k", "pre"), setup=with_vault, flashes=False, stages=False,
                              vault=True),
}


def legacy_vault():
    tv = _vault_module()
    return tv.seal(tv.PLAIN, tv.legacy_key(open("/proc/cpuinfo", "rb").read()), tv.NONCE)


def build(sb, scenario, args):
    """The appliance of `scenario` in `sb`, every partition and the volume on
    loop devices; returns the package's new boot list."""
    listing = crash_appliance(sb, args.updater, args.kestcksum, volume_fstype="ext4", volume_mb=48)
    if scenario.setup:
        scenario.setup(sb)
    # The old set as a real appliance holds it: with the list it verifies
    # against (and the vault beside it, where the scenario re-keys one).
    sb.sh(f"mkdir -p /run/v && mount {ua.BOOT} /run/v")
    r = sb.run([args.kestcksum, "--", "zImage", "rd.gz", "grub_cksum.kest", "vender"], cwd="/run/v")
    assert r.rc == 0, r.stderr
    sb.write("/run/v/checksum.kest", r.stdout)
    # What older releases left on the partition, which the install removes.
    for name in LEFTOVERS:
        sb.write(f"/run/v/{name}", leftover_content(name))
    if scenario.vault:
        sb.write("/run/v/Sone.9", legacy_vault(), 0o400)
    sb.sh("umount /run/v")
    return listing


LEFTOVERS = ("hda1.tgz", "updater", "VERSION", "i211Tools.tgz")


def leftover_content(name):
    return (name.encode() + b" left by an older release\n") * 512


def run(sb, scenario):
    return ua.run_update(sb, *scenario.argv, wrapper=scenario.wrapper, timeout=120)


@dataclasses.dataclass
class Recording:
    scenario: Scenario
    events: list  # (kind, node, offset, length, data) between the marks
    base: dict  # node -> bytes of the device at the start mark
    images: dict  # node -> image basename
    old_listing: bytes
    new_listing: bytes
    rc: int


def record(scenario, args, workdir):
    """One run of `scenario` on logged devices."""
    with Recorder(workdir) as rec:
        with Sandbox(image_dir=rec.images) as sb:
            new_listing = build(sb, scenario, args)
            images = {node: os.path.basename(path) for node, (_, _, path) in sb._loops.items()}
            old_listing = sb.partition_files(ua.BOOT).get("checksum.kest", b"")
            sb.sh("sync")
            rec.mark("start")
            r = run(sb, scenario)
            sb.sh("sync")
            rec.mark("end")
            if r.rc != 0:
                raise RuntimeError(f"{scenario.name}: the recorded run failed with {r.rc}: {sb.syslog_texts()[-8:]}")
    by_name = {name: node for node, name in images.items()}
    log = writelog.read_log(rec.log)
    start = next(i for i, e in enumerate(log) if e[0] == "M" and e[4] == b"start")
    end = next(i for i, e in enumerate(log) if e[0] == "M" and e[4] == b"end")
    base = {}
    for kind, name, offset, length, data in log[:start]:
        node = by_name.get(name.lstrip("/"))
        if node is None:
            continue
        image = base.setdefault(node, bytearray())
        if kind == "T":
            del image[offset:]
            image.extend(bytes(max(0, offset - len(image))))
        elif kind == "W":
            image[offset:offset + length] = data
    events = [(kind, by_name[name.lstrip("/")], offset, length, data)
              for kind, name, offset, length, data in log[start + 1:end]
              if kind in ("W", "F") and name.lstrip("/") in by_name]
    shutil.rmtree(workdir, ignore_errors=True)
    return Recording(scenario, events, {n: bytes(b) for n, b in base.items()}, images, old_listing, new_listing, r.rc)


# ---- crash states ---------------------------------------------------------------

@dataclasses.dataclass
class State:
    label: str
    applied: tuple  # indexes of the write events on the devices


def crash_states(recording, prefixes=3, subsets=3, seed=1, every=1, whole_only=False):
    """The states a cut at each flush (every `every`-th, and the end) could
    leave, without repeats; with `whole_only`, only the state in which every
    write so far landed."""
    events = recording.events
    rng = random.Random(seed)
    flushes = [i for i, e in enumerate(events) if e[0] == "F"]
    cuts = flushes[::every] + [len(events)]
    seen, states = set(), []
    for number, cut in enumerate(cuts):
        last_flush = {}
        for i in range(cut):
            if events[i][0] == "F":
                last_flush[events[i][1]] = i
        durable, volatile = [], []
        for i in range(cut):
            if events[i][0] != "W":
                continue
            (durable if i < last_flush.get(events[i][1], -1) else volatile).append(i)
        # A cut just before a flush completes: the flushes before it are
        # done, and "every write" is also the state just after it.
        where = f"before flush {number + 1}/{len(cuts) - 1}" if cut < len(events) else "end"
        candidates = [(f"{where}: every write", durable + volatile)]
        if not whole_only:
            candidates.append((f"{where}: flushed writes only", durable))
        if volatile and not whole_only:
            for k in sorted({len(volatile) * j // (prefixes + 1) for j in range(1, prefixes + 1)} - {0}):
                candidates.append((f"{where}: flushed + first {k}/{len(volatile)} unflushed", durable + volatile[:k]))
            for j in range(subsets):
                chosen = [i for i in volatile if rng.random() < 0.5]
                candidates.append((f"{where}: flushed + random {len(chosen)}/{len(volatile)} unflushed (#{j})",
                                   durable + chosen))
        for label, applied in candidates:
            key = tuple(sorted(applied))
            if key not in seen:
                seen.add(key)
                states.append(State(label, key))
    return states


def state_images(recording, state):
    """node -> bytes of each device in `state`."""
    out = {node: bytearray(data) for node, data in recording.base.items()}
    for i in state.applied:
        _, node, offset, length, data = recording.events[i]
        out[node][offset:offset + length] = data
    return out


# ---- checking -------------------------------------------------------------------

def list_rows(text):
    """name -> (crc, size) of a checksum list's rows."""
    rows = {}
    for line in text.decode(errors="replace").splitlines():
        fields = line.split()
        if len(fields) >= 3 and not line.startswith("#") and fields[0].isdigit() and fields[1].isdigit():
            rows[fields[2]] = (int(fields[0]), int(fields[1]))
    return rows


def file_matches(path, crc, size):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return False
    return len(data) == size and zlib.crc32(data) == crc


def flat_name(node):
    return node.strip("/").replace("/", "_")


def place_image(sb, node, data):
    """`data` as the image file of `node` in `sb`; its path inside the sandbox."""
    inner = f"/run/state-{flat_name(node)}.img"
    with open(sb.host_path(inner), "wb") as f:
        f.write(data)
    return inner


class Checker:
    """A sandbox that mounts copies of a state's images to check them."""

    MOUNTS = {ua.BOOT: "/run/check/boot", ua.FACTORY: "/run/check/factory", ua.SYSTEM: "/run/check/system",
              VOLUME_NODE: "/run/check/volume"}

    def __init__(self, args):
        self.args = args

    def __enter__(self):
        self.sb = Sandbox().__enter__()
        for path in self.MOUNTS.values():
            self.sb.mkdir(path)
        return self

    def __exit__(self, *exc):
        return self.sb.__exit__(*exc)

    def check(self, recording, state):
        """(fsck findings, invariant faults) of `state`."""
        sb = self.sb
        images = state_images(recording, state)
        fsck, faults = [], []
        nodes = {}
        for node, data in images.items():
            inner = place_image(sb, node, data)
            if FSTYPE[node] == "ext4":
                sb.run(["/sbin/e2fsck", "-E", "journal_only", "-y", inner])
                r = sb.run(["/sbin/e2fsck", "-fn", inner])
                if r.rc != 0:
                    fsck.append(f"{node}: e2fsck -fn {r.rc} after the journal replay")
                    faults.append(f"{node} is not clean after its journal replay")
            else:
                r = sb.run(["/sbin/e2fsck", "-fn", inner])
                if r.rc != 0:
                    fsck.append(f"{node}: e2fsck -fn {r.rc}")
                    r = sb.run(["/sbin/e2fsck", "-fp", inner])
                    if r.rc >= 4:
                        said = " / ".join(l for l in r.stdout.decode(errors="replace").splitlines() if l.strip())[-300:]
                        faults.append(f"{node}: e2fsck -p cannot repair it ({r.rc}: {said})")
            nodes[node] = f"/dev/check-{flat_name(node)}"
            sb.attach_image(nodes[node], sb.host_path(inner))
        mounted = []
        try:
            for node, mount in self.MOUNTS.items():
                r = sb.run(["/bin/mount", "-o", "ro", "-t", FSTYPE[node], nodes[node], mount])
                if r.rc != 0:
                    faults.append(f"{node} cannot be mounted: {r.stderr.decode(errors='replace').strip()}")
                else:
                    mounted.append(mount)
            if not faults:
                faults += invariant_faults(sb, recording, self.MOUNTS, self.args)
        finally:
            for mount in mounted:
                sb.run(["/bin/umount", mount])
        return fsck, faults


# A group update takes no backup and never rolls back, by design: a cut in
# its install leaves a mixed set that only running it again completes.
NO_SET = "a mixed set without a backup, which a group update never takes"


def invariant_faults(sb, recording, mounts, args):
    """What a state breaks:
    - the boot partition holds a whole set that verifies against its own list
      (the old or the new), or the volume holds a finished backup of the old
      set that verifies;
    - a finished backup's record claims only copies that are there whole;
    - the vault, where the appliance has one, opens under one of the keys
      with its content intact;
    - the volume's checksum list names only staged archives that match it."""
    faults = []
    host = sb.host_path
    boot = host(mounts[ua.BOOT])
    volume = host(mounts[VOLUME_NODE])
    backup = os.path.join(volume, os.path.basename(ua.BACKUP))
    r = sb.run([args.kestcksum, "-c", mounts[ua.BOOT]])
    try:
        with open(os.path.join(boot, "checksum.kest"), "rb") as f:
            boot_list = f.read()
    except OSError:
        boot_list = None
    which = None
    if r.rc == 0 and boot_list is not None:
        rows = list_rows(boot_list)
        which = ("old" if rows == list_rows(recording.old_listing) else
                 "new" if rows == list_rows(recording.new_listing) else None)
    record_path = os.path.join(backup, ".finished")
    backup_ok = False
    if os.path.exists(record_path):
        with open(record_path, "rb") as f:
            record_text = f.read().decode(errors="replace")
        claimed = [l.strip() for l in record_text.splitlines() if l.strip() and not l.startswith("#")]
        try:
            with open(os.path.join(backup, "checksum.kest"), "rb") as f:
                backup_rows = list_rows(f.read())
        except OSError:
            backup_rows = {}
        old_rows = list_rows(recording.old_listing)
        broken = [n for n in claimed if n in old_rows and not file_matches(os.path.join(backup, n), *old_rows[n])]
        if broken:
            faults.append(f"the backup record claims copies that are not whole: {', '.join(broken)}")
        backup_ok = (not broken and backup_rows == old_rows
                     and all(n in claimed for n in list_rows(recording.new_listing) if n in old_rows))
    if which is None and not backup_ok and not recording.scenario.backup:
        faults.append(NO_SET)
    elif which is None and not backup_ok:
        faults.append("the boot partition holds no whole set (" + ("it does not verify" if r.rc != 0 or boot_list is None
                      else "its list is neither the old nor the new") + ") and the volume no finished backup of it")
    if recording.scenario.vault:
        tv = _vault_module()
        try:
            with open(os.path.join(boot, "Sone.9"), "rb") as f:
                sealed = f.read()
        except OSError:
            sealed = b""
        keys = (tv.legacy_key(open("/proc/cpuinfo", "rb").read()), tv.current_key(processor_identity()))
        if not any(tv.unseal(sealed, key, tv.NONCE) == tv.PLAIN for key in keys):
            faults.append(f"the vault ({len(sealed)} bytes) opens under neither key with its content")
    listed = os.path.join(volume, "checksum.kest")
    if os.path.exists(listed):
        with open(listed, "rb") as f:
            for name, (crc, size) in list_rows(f.read()).items():
                path = os.path.join(volume, name)
                if not os.path.exists(path):
                    faults.append(f"the volume's list names {name}, which is absent")
                elif not file_matches(path, crc, size):
                    faults.append(f"the volume's list names {name}, which is torn ({os.path.getsize(path)} bytes)")
    return faults


_PROCESSOR = None


def processor_identity():
    """The processor's signature and brand, read by the vault tests' own probe."""
    global _PROCESSOR
    if _PROCESSOR is None:
        probe = os.path.join(os.environ["KEST_BUILD_DIR"], "tests", "vault", "cpuid_probe")
        out = subprocess.run([probe], check=True, capture_output=True).stdout.decode().split("\n")
        _PROCESSOR = bytes.fromhex(out[0]) + bytes.fromhex(out[1])
    return _PROCESSOR


# ---- rerun ------------------------------------------------------------------------

def rerun_faults(recording, state, args):
    """The same update run again from `state` on a fresh appliance: what it
    fails to do."""
    scenario = recording.scenario
    images = state_images(recording, state)
    faults = []
    with Sandbox() as sb:
        build(sb, scenario, args)
        sb._ns("umount", f"/mnt/root{ua.VOLUME}")
        for node, data in images.items():
            inner = place_image(sb, node, data)
            # What the boot would do before anything mounts them.
            sb.run(["/sbin/e2fsck", "-E", "journal_only", "-y", inner] if FSTYPE[node] == "ext4"
                   else ["/sbin/e2fsck", "-fp", inner])
            sb.attach_image(node, sb.host_path(inner))
        sb._ns("mount", f"/dev/loop{sb._loops[VOLUME_NODE][1]}", f"/mnt/root{ua.VOLUME}")
        r = run(sb, scenario)
        if r.rc != 0:
            faults.append(f"the rerun failed with {r.rc}: {sb.syslog_texts()[-3:]}")
            return faults
        if scenario.flashes:
            files = sb.partition_files(ua.BOOT)
            rows = list_rows(files.get("checksum.kest", b""))
            if rows != list_rows(recording.new_listing) or any(
                    zlib.crc32(files.get(n, b"")) != crc for n, (crc, _) in rows.items()):
                faults.append("the rerun did not leave the new set on the boot partition")
        if sb.exists(ua.BACKUP):
            faults.append("the rerun left the backup folder")
        expected = {"lost+found", os.path.basename(ua.PATCH), "checksum.kest", *ua.STAGED}
        left = sorted(set(sb.listdir(ua.VOLUME)) - expected)
        if left:
            faults.append(f"the volume holds what a run left: {', '.join(left)}")
        if scenario.flashes:
            left = sorted(set(sb.partition_files(ua.BOOT)) - set(list_rows(recording.new_listing))
                          - {"vender", "checksum.kest", "Sone.9", "lost+found"})
            if left:
                faults.append(f"the boot partition holds what a run left: {', '.join(left)}")
        hidden = sorted(n for n in sb.partition_files(ua.FACTORY) if os.path.basename(n).startswith((".kestupd-", ".kestold-")))
        if hidden:
            faults.append(f"the factory partition holds what a run left: {', '.join(hidden)}")
        if scenario.stages and not sb.exists(f"{ua.VOLUME}/checksum.kest"):
            faults.append("the rerun staged no archive with its line")
        if scenario.vault:
            tv = _vault_module()
            sealed = sb.partition_files(ua.BOOT).get("Sone.9", b"")
            if tv.unseal(sealed, tv.current_key(processor_identity()), tv.NONCE) != tv.PLAIN:
                faults.append("the rerun left the vault unsealed under the current key")
        faults += lock_faults(sb)
    return faults
