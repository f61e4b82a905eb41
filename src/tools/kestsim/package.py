"""The sample update package: small but complete, for KOS 7.2 on the model of
the current-raid profile."""
import io
import lzma
import os
import shutil
import subprocess
import tarfile

from .appliance import Refused, kestcksum_path, pseudo_random

SAMPLE_STRINGS = (
    '[updater]\nnot_enough_version="Please update to %s first."\n'
    'full_volume_desc="A volume has not enough free space for the update."\n'
    'ldap_with_dwx_desc="Disable the directory server first."\n'
    'not_supported_pkg_for_dwx="These packages are not supported on a high-availability pair: %s"\n'
    'block_new_kos_dr_desc="Disaster recovery is running."\n'
    'incompatible_desc="Incompatible packages:"\nnever_support_desc="Packages no longer supported:"\n'
    'update_to_tabulary3="Update Ledgerly first."\n'
    'update_to_tabulary3_and_replace_driftdock="Update Ledgerly and replace Driftdock first."\n')


def make_sample(directory, build_dir, build=72806, root_archive=None):
    """A small but complete package for KOS 7.2-`build` on kest_x86_64_ds1821p;
    `root_archive` replaces the xz archive of the root file system (hda1.tgz)."""
    updater = os.path.join(build_dir, "src", "updater", "updater")
    cksum = kestcksum_path(build_dir)
    for tool in (updater, cksum):
        if not os.access(tool, os.X_OK):
            raise Refused(f"{tool} is not built (give --build-dir)")
    os.makedirs(directory, exist_ok=False)
    files = {
        "VERSION": ('majorversion="7"\nminorversion="2"\nproductversion="7.2"\nbuildphase="GM"\n'
                    f'buildnumber="{build}"\nos_name="KOS"\nunique="kest_x86_64_ds1821p"\n'
                    'extractsize="65536"\npackageextractsize="1024"\nindexdbextractsize="512"\n'
                    'kesthdpackimgextractsize="256"\n').encode(),
        "zImage": pseudo_random(f"zImage-{build}", 1 << 20),
        "rd.gz": pseudo_random(f"rd-{build}", 768 << 10),
        "grub_cksum.kest": f"grub {build}\n".encode(),
        "KestBootLoader.conf": b"default 0\ntimeout 2\n",
        "GRUB_VER": b'GRUB_VERSION="4"\n',
        "indexdb.txz": lzma.compress(b"index", format=lzma.FORMAT_XZ),
        "packages/KestFinder.spk": b"add-on package",
        "texts/enu/strings": SAMPLE_STRINGS.encode(),
    }
    tar = io.BytesIO()
    with tarfile.open(fileobj=tar, mode="w") as t:
        for name, text in (("etc/motd", b"Welcome to KOS 7.2\n"), ("usr/kest/VERSION", f"7.2-{build}\n".encode())):
            info = tarfile.TarInfo(name)
            info.size = len(text)
            t.addfile(info, io.BytesIO(text))
    files["hda1.tgz"] = root_archive if root_archive is not None else lzma.compress(tar.getvalue(), format=lzma.FORMAT_XZ)
    for rel, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(directory, rel)), exist_ok=True)
        with open(os.path.join(directory, rel), "wb") as f:
            f.write(data)
    with open(updater, "rb") as src, open(os.path.join(directory, "updater"), "wb") as dst:
        shutil.copyfileobj(src, dst, 1 << 20)
    os.chmod(os.path.join(directory, "updater"), 0o755)
    # Every top-level file but the archives is a system file: the recovery copy
    # takes each one over with its line of the list.
    listed = sorted(name for name in os.listdir(directory) if os.path.isfile(os.path.join(directory, name))
                    and name not in ("hda1.tgz", "indexdb.txz", "kesthdpack_img.txz", "checksum.kest"))
    r = subprocess.run([cksum, "-s"] + listed, cwd=directory, capture_output=True, check=True)
    with open(os.path.join(directory, "checksum.kest"), "wb") as f:
        f.write(r.stdout)




def copy_into(sb, directory, target):
    """The package in `directory` copied into the sandbox at `target`, with its modes."""
    for dirpath, dirnames, filenames in os.walk(directory):
        dirnames.sort()
        rel = os.path.relpath(dirpath, directory)
        for name in sorted(filenames):
            inner = f"{target}/{name}" if rel == "." else f"{target}/{rel}/{name}"
            sb.copy_in(os.path.join(dirpath, name), inner)
            os.chmod(sb.host_path(inner), os.stat(os.path.join(dirpath, name)).st_mode & 0o7777)
