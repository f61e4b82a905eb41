"""Update packages: the one writer of a package folder and its checksum list
(the scenarios' packages, the boot images of a built appliance and the sample
package go through it), and the sample package, small but complete, for KOS
7.2 on the model of the current-raid profile."""
import io
import lzma
import os
import subprocess
import tarfile
import zlib


class Refused(Exception):
    """The profile, the package or the build cannot make an appliance like a real one."""


def kestcksum_path(build_dir):
    return os.path.join(build_dir, "src", "tools", "kestcksum")


def version_text(p, sizes=None):
    """A VERSION file of the release `p` names (the version keys of a profile);
    a package's also declares its four extract sizes in KiB, `sizes`."""
    text = (f'majorversion="{p["majorversion"]}"\nminorversion="{p["minorversion"]}"\n'
            f'productversion="{p["productversion"]}"\nbuildphase="{p["buildphase"]}"\n'
            f'buildnumber="{p["buildnumber"]}"\nsmallfixnumber="0"\nos_name="{p["os_name"]}"\nunique="{p["unique"]}"\n')
    if sizes is not None:
        text += "".join(f'{key}="{size}"\n' for key, size in zip(
            ("extractsize", "packageextractsize", "indexdbextractsize", "kesthdpackimgextractsize"), sizes))
    return text


def pseudo_random(name, size):
    out, seed = bytearray(), zlib.crc32(name.encode())
    while len(out) < size:
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out += seed.to_bytes(4, "little")
    return bytes(out[:size])


SAMPLE_STRINGS = (
    '[updater]\nnot_enough_version="Please update to %s first."\n'
    'full_volume_desc="A volume has not enough free space for the update."\n'
    'ldap_with_dwx_desc="Disable the directory server first."\n'
    'not_supported_pkg_for_dwx="These packages are not supported on a high-availability pair: %s"\n'
    'block_new_kos_dr_desc="Disaster recovery is running."\n'
    'incompatible_desc="Incompatible packages:"\nnever_support_desc="Packages no longer supported:"\n'
    'update_to_tabulary3="Update Ledgerly first."\n'
    'update_to_tabulary3_and_replace_driftdock="Update Ledgerly and replace Driftdock first."\n')


# Archives staged on the volume: the next boot checks them against the
# volume's own list, so the package's list does not carry them.
ARCHIVES = ("hda1.tgz", "indexdb.txz", "kesthdpack_img.txz")


def write_package(target, files, kestcksum, listed=None, summary=False, sb=None):
    """Writes `files` ({relative name: bytes or text}) into the folder `target`,
    a path inside the sandbox `sb` when one is given, and beside them the
    checksum list "checksum.kest" of the names in `listed` (default: all of
    them) as kestcksum writes it, with its summary line when `summary`.
    Returns the list."""
    folder = sb.host_path(target) if sb is not None else target
    for name, data in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
    names = sorted(files if listed is None else listed)
    r = subprocess.run([kestcksum] + (["-s"] if summary else []) + ["--"] + names, cwd=folder,
                       capture_output=True)
    if r.returncode != 0:
        raise Refused(f"kestcksum failed in {target}: {r.stderr.decode(errors='replace').strip()}")
    with open(os.path.join(folder, "checksum.kest"), "wb") as f:
        f.write(r.stdout)
    return r.stdout


def make_sample(directory, build_dir, build=72806, root_archive=None):
    """A small but complete package for KOS 7.2-`build` on kest_x86_64_ds1821p;
    `root_archive` replaces the xz archive of the root file system (hda1.tgz)."""
    updater = os.path.join(build_dir, "src", "updater", "updater")
    cksum = kestcksum_path(build_dir)
    for tool in (updater, cksum):
        if not os.access(tool, os.X_OK):
            raise Refused(f"{tool} is not built (give --build-dir)")
    os.makedirs(directory, exist_ok=False)
    release = {"majorversion": 7, "minorversion": 2, "productversion": "7.2", "buildphase": "GM",
               "buildnumber": build, "os_name": "KOS", "unique": "kest_x86_64_ds1821p"}
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        for name, text in (("etc/motd", b"Welcome to KOS 7.2\n"), ("usr/kest/VERSION", f"7.2-{build}\n".encode())):
            info = tarfile.TarInfo(name)
            info.size = len(text)
            t.addfile(info, io.BytesIO(text))
    with open(updater, "rb") as f:
        program = f.read()
    files = {
        "VERSION": version_text(release, sizes=(65536, 1024, 512, 256)),
        "zImage": pseudo_random(f"zImage-{build}", 1 << 20),
        "rd.gz": pseudo_random(f"rd-{build}", 768 << 10),
        "grub_cksum.kest": f"grub {build}\n",
        "KestBootLoader.conf": "default 0\ntimeout 2\n",
        "GRUB_VER": 'GRUB_VERSION="4"\n',
        "hda1.tgz": root_archive if root_archive is not None else lzma.compress(tar.getvalue(), format=lzma.FORMAT_XZ),
        "indexdb.txz": lzma.compress(b"index", format=lzma.FORMAT_XZ),
        "packages/KestFinder.spk": b"add-on package",
        "texts/enu/strings": SAMPLE_STRINGS,
        "updater": program,
    }
    # Every top-level file but the archives is a system file: the recovery copy
    # takes each one over with its line of the list.
    write_package(directory, files, cksum, listed=[n for n in files if "/" not in n and n not in ARCHIVES],
                  summary=True)
    os.chmod(os.path.join(directory, "updater"), 0o755)


def copy_into(sb, directory, target):
    """The package in `directory` copied into the sandbox at `target`, with its modes."""
    for dirpath, dirnames, filenames in os.walk(directory):
        dirnames.sort()
        rel = os.path.relpath(dirpath, directory)
        for name in sorted(filenames):
            inner = f"{target}/{name}" if rel == "." else f"{target}/{rel}/{name}"
            sb.copy_in(os.path.join(dirpath, name), inner)
            os.chmod(sb.host_path(inner), os.stat(os.path.join(dirpath, name)).st_mode & 0o7777)
