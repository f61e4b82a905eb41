"""kestpack as a package builder uses it: a package made from small inputs,
the same twice over, passing its own check and updating a simulated appliance;
the check naming the one mistake of a broken package; info against its schema."""
import json
import lzma
import os
import shutil
import stat
import struct
import subprocess
import tarfile
import zlib

import pytest

from conftest import PROJECT, built
from test_kestrehearse import validate
from update_appliance import (BOOT, NEW, PATCH, SUCCESS, VOLUME, appliance, lock_released, run_update, update_log,
                              version)

SCHEMA = os.path.join(PROJECT, "src", "tools", "kestpack-info.schema.json")
VERSION_IN = version(41001)  # the sizes left out: kestpack measures them


@pytest.fixture(scope="session")
def kestpack():
    return built("src", "tools", "kestpack")


def self_contained(program):
    """Whether an ELF program runs without the dynamic loader (no PT_INTERP)."""
    with open(program, "rb") as f:
        head = f.read(64)
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        for i in range(phnum):
            f.seek(phoff + i * phentsize)
            if struct.unpack("<I", f.read(4))[0] == 3:
                return False
    return True


def dynamic_flag(updater):
    # Sanitizer builds cannot link the updater statically.
    return [] if self_contained(updater) else ["--allow-dynamic"]


def inputs(work):
    """The builder's inputs: images, VERSION, a root tree larger than two xz blocks, the rest."""
    d = os.path.join(work, "in")
    tree = os.path.join(d, "root")
    os.makedirs(os.path.join(tree, "etc"))
    os.makedirs(os.path.join(d, "packages"))
    files = dict(NEW, VERSION=VERSION_IN.encode(), **{
        "root/etc/os-release": b"KOS 7.1\n",
        "root/usr.img": bytes(range(256)) * 600,  # 150 KiB: three blocks of 64 KiB
        "packages/pkg-a.spk": b"package a",
        "indexdb.txz": lzma.compress(b"index database"),
        "KestBootLoader.conf": b"menu\n", "GRUB_VER": b'GRUB_VERSION="3"\n',
    })
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    return d


def create(kestpack, updater, d, out):
    return subprocess.run(
        [kestpack, "create", "-o", out, "--version", f"{d}/VERSION", "--zimage", f"{d}/zImage", "--rd", f"{d}/rd.gz",
         "--grub-cksum", f"{d}/grub_cksum.kest", "--root-tree", f"{d}/root", "--packages", f"{d}/packages",
         "--indexdb", f"{d}/indexdb.txz", "--add", f"{d}/KestBootLoader.conf", "--add", f"{d}/GRUB_VER",
         "--updater", updater, "--block-size", "64KiB", *dynamic_flag(updater)],
        capture_output=True, text=True)


def tree(root):
    """Every entry under root: relative name, mode and content."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            data = open(path, "rb").read() if stat.S_ISREG(st.st_mode) else None
            seen[os.path.relpath(path, root)] = (stat.S_IMODE(st.st_mode), data)
    return seen


@pytest.fixture
def package(kestpack, updater, work):
    out = os.path.join(work, "pkg")
    r = create(kestpack, updater, inputs(work), out)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def test_create_is_reproducible_and_checked(kestpack, updater, work, package):
    again = os.path.join(work, "again")
    r = create(kestpack, updater, os.path.join(work, "in"), again)
    assert r.returncode == 0, r.stdout + r.stderr
    assert tree(package) == tree(again)
    made = tree(package)
    assert made["updater"][0] == 0o755 and made["VERSION"][0] == 0o644 and made["packages"][0] == 0o755
    # The root archive: several xz blocks of a tar with fixed owners and times.
    listing = subprocess.run(["xz", "--robot", "--list", f"{package}/hda1.tgz"], capture_output=True, text=True).stdout
    assert int(next(line for line in listing.splitlines() if line.startswith("totals")).split("\t")[2]) >= 3
    with tarfile.open(fileobj=lzma.open(f"{package}/hda1.tgz")) as archive:
        members = archive.getmembers()
    assert [m.name for m in members] == [".", "./etc", "./etc/os-release", "./usr.img"]
    assert {(m.uid, m.gid, m.mtime) for m in members} == {(0, 0, 0)}
    # The extract sizes were measured: 150 KiB of file plus the tar's headers, in KiB.
    version = made["VERSION"][1].decode()
    assert version.startswith(VERSION_IN)
    assert 'packageextractsize="1"\n' in version and 'indexdbextractsize="1"\n' in version
    assert 'kesthdpackimgextractsize="0"\n' in version
    real = len(lzma.decompress(made["hda1.tgz"][1]))
    assert f'extractsize="{(real + 1023) // 1024}"\n' in version
    # Every file the updater installs or copies has a line, in name order.
    names = [line.split()[2] for line in made["checksum.kest"][1].decode().splitlines()]
    assert names == ["GRUB_VER", "KestBootLoader.conf", "VERSION", "grub_cksum.kest", "hda1.tgz", "rd.gz",
                     "updater", "zImage"]
    r = subprocess.run([kestpack, "check", *dynamic_flag(updater), package], capture_output=True, text=True)
    assert (r.returncode, r.stdout) == (0, "")


def test_create_declares_what_its_own_check_measures_for_an_index_database_that_is_no_xz(kestpack, updater, work):
    d = inputs(work)
    with open(os.path.join(d, "indexdb.txz"), "wb") as f:
        f.write(b"plain index " * 500)  # 6000 bytes, counted as they are
    r = create(kestpack, updater, d, os.path.join(work, "pkg"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert 'indexdbextractsize="6"\n' in open(os.path.join(work, "pkg", "VERSION")).read()


def test_create_refuses_an_output_folder_in_use(kestpack, updater, work):
    out = os.path.join(work, "used")
    os.makedirs(out)
    open(os.path.join(out, "left"), "w").close()
    r = create(kestpack, updater, inputs(work), out)
    assert r.returncode == 1 and f"{out}: not empty" in r.stderr
    assert os.listdir(out) == ["left"]


def relist(kestcksum, pkg):
    """Writes the package's list afresh for the names it carries, so a row's one mistake stays the only one."""
    names = [line.split()[2] for line in open(f"{pkg}/checksum.kest").read().splitlines()]
    names = [n for n in names if os.path.exists(os.path.join(pkg, n))]
    r = subprocess.run([kestcksum, "-C", pkg, "--", *names], capture_output=True)
    assert r.returncode == 0, r.stderr
    open(f"{pkg}/checksum.kest", "wb").write(r.stdout)


def set_key(pkg, key, value):
    lines = [line for line in open(f"{pkg}/VERSION").read().splitlines() if not line.startswith(f"{key}=")]
    if value is not None:
        lines.append(f'{key}="{value}"')
    open(f"{pkg}/VERSION", "w").write("\n".join(lines) + "\n")


def line_of(pkg, name):
    lines = open(f"{pkg}/checksum.kest").read().splitlines()
    return next(i + 1 for i, line in enumerate(lines) if line.split()[2] == name), lines


def change_zimage(pkg):
    number, lines = line_of(pkg, "zImage")
    crc, size = lines[number - 1].split()[:2]
    open(f"{pkg}/zImage", "wb").write(b"changed kernel")
    return (f"zImage: checksum.kest line {number}: CRC {crc} size {size} listed, "
            f"the file has CRC {zlib.crc32(b'changed kernel')} size 14")


def unlist_updater(pkg):
    number, lines = line_of(pkg, "updater")
    del lines[number - 1]
    open(f"{pkg}/checksum.kest", "w").write("\n".join(lines) + "\n")
    return "updater: checksum.kest: not listed: the recovery copy takes it with its line"


def small_extract_size(pkg):
    set_key(pkg, "extractsize", "1")
    real = (len(lzma.decompress(open(f"{pkg}/hda1.tgz", "rb").read())) + 1023) // 1024
    return f"VERSION: extractsize: 1 KiB declared, hda1.tgz holds {real} KiB"


def dynamic_updater(pkg):
    shutil.copy("/bin/true", f"{pkg}/updater")
    return "updater: interpreter: needs /lib64/ld-linux-x86-64.so.2: not self-contained (link it statically)"


# One mistake per row: what it does to a good package (relisted afterwards
# unless the list is the mistake), and the one line check prints.
MISTAKES = {
    "version-unreadable": (lambda p: os.chmod(f"{p}/VERSION", 0o200),
                           "VERSION: mode: 0200: its owner may not read it (error 7)"),
    "version-key-missing": (lambda p: set_key(p, "buildnumber", None), "VERSION: buildnumber: missing (error 7)"),
    "version-build-not-a-number": (lambda p: set_key(p, "buildnumber", "41a"),
                                   'VERSION: buildnumber: "41a" is not a whole decimal number'),
    "image-missing": (lambda p: os.unlink(f"{p}/rd.gz"),
                      "rd.gz: file: missing: the updater refuses a package without it (error 19)"),
    "archive-not-xz": (lambda p: open(f"{p}/hda1.tgz", "wb").write(b"\x1f\x8b" + bytes(100)),
                       "hda1.tgz: format: not an xz stream: staging unpacks it with xz"),
    "file-unlisted": (unlist_updater, None),
    "listed-file-changed": (change_zimage, None),
    "updater-not-executable": (lambda p: os.chmod(f"{p}/updater", 0o644), "updater: mode: 0644: not executable"),
    "updater-not-self-contained": (dynamic_updater, None),
    "extract-size-too-small": (small_extract_size, None),
    "name-with-a-blank": (lambda p: open(f"{p}/release notes", "w").write("x"),
                          '"release notes": name: a checksum list cannot carry this name'
                          " (blanks, tabs and line ends never fit)"),
}


@pytest.mark.parametrize("mistake", MISTAKES)
def test_check_names_the_one_mistake(kestpack, kestcksum, updater, package, mistake):
    break_it, expected = MISTAKES[mistake]
    said = break_it(package)
    expected = expected or said
    if mistake not in ("file-unlisted", "listed-file-changed"):
        relist(kestcksum, package)
    allow = [] if mistake == "updater-not-self-contained" else dynamic_flag(updater)
    r = subprocess.run([kestpack, "check", *allow, package], capture_output=True, text=True)
    assert (r.returncode, r.stdout.splitlines()) == (1, [expected]), r.stderr


def test_info_tells_what_the_package_updates(kestpack, package):
    r = subprocess.run([kestpack, "info", "--json", package], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    schema = json.load(open(SCHEMA))
    validate(info, schema, schema)
    assert (info["model"], info["productVersion"], info["build"]) == ("kest_x86", "7.1", 41001)
    assert info["bootImages"] == ["zImage", "rd.gz", "grub_cksum.kest"]
    assert (info["flash"], info["factory"], info["grubVersion"], info["bios"]) == (True, True, "3", False)
    assert [s["name"] for s in info["staging"]] == ["hda1.tgz", "packages", "indexdb.txz"]
    assert info["staging"][1] == {"name": "packages", "bytes": 9, "unpackedBytes": 9}
    assert info["declaredKiB"]["packageextractsize"] == 1
    text = subprocess.run([kestpack, "info", package], capture_output=True, text=True).stdout
    assert "model: kest_x86\n" in text and "build: 41001, phase 0\n" in text


@pytest.mark.parametrize("argv,out", [(["--version"], "kestpack "), (["--help"], "usage: kestpack create")])
def test_help_and_version(kestpack, argv, out):
    r = subprocess.run([kestpack, *argv], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.startswith(out)


def test_a_made_package_updates_the_appliance(sb, kestpack, updater, kestcksum, package):
    appliance(sb, updater, kestcksum)
    sb.remove(PATCH)
    for name, (mode, data) in sorted(tree(package).items()):
        if data is None:
            sb.mkdir(f"{PATCH}/{name}", mode)
        else:
            sb.write(f"{PATCH}/{name}", data, mode)
    r = run_update(sb)
    assert r.rc == 0, sb.syslog_texts()
    after = sb.partition_files(BOOT)
    assert {k: after[k] for k in NEW} == NEW
    # The archive was unpacked for the next boot; every system file went into the recovery copy with its line.
    assert sb.read(f"{VOLUME}/KestUpgrade.tar") == lzma.decompress(open(f"{package}/hda1.tgz", "rb").read())
    assert sb.read(f"{VOLUME}/KestUpgradePackages/pkg-a.spk") == b"package a"
    assert any(t.startswith("successfully backup image for System Migration") for t in sb.syslog_texts())
    assert update_log(sb)[-1] == SUCCESS
    assert lock_released(sb)
