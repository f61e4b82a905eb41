"""A write-logging file system for the power-cut harness: it serves the files
of one backing folder and appends to one log, in the order they arrive, every
write (with its data), every fsync and every mark. The appliance's partitions
are loop devices over its files, so the log is what reached each device, and
an fsync is a flush of that device (the loop driver turns a flush of the
file system above into an fsync of its backing file).

    writelog.py BACKING MOUNTPOINT LOG

Creating a file named ".mark-LABEL" at the top logs a mark with that label (in
order with the writes) and flushes the log to its file; the file itself is not
made. Log record: kind (W write, F fsync, M mark, T truncate), the file's
name length and name, offset and length (little-endian 64-bit), then the data
of a write or the label of a mark.
"""
import errno
import os
import struct
import sys
import threading

import fusepy

HEAD = struct.Struct("<cH")
SPAN = struct.Struct("<QQ")
MARK_PREFIX = ".mark-"


def record(kind, name, offset=0, length=0, data=b""):
    raw = name.encode()
    return HEAD.pack(kind, len(raw)) + raw + SPAN.pack(offset, length) + data


def read_log(path):
    """[(kind, name, offset, length, data)] in the order they were logged."""
    out = []
    with open(path, "rb") as f:
        blob = f.read()
    at = 0
    while at < len(blob):
        kind, size = HEAD.unpack_from(blob, at)
        at += HEAD.size
        name = blob[at:at + size].decode()
        at += size
        offset, length = SPAN.unpack_from(blob, at)
        at += SPAN.size
        data = b""
        if kind in (b"W", b"M"):
            data = blob[at:at + length]
            at += length
        out.append((kind.decode(), name, offset, length, data))
    return out


class WriteLog(fusepy.Operations):
    def __init__(self, backing, log):
        self.backing = os.path.realpath(backing)
        self.log = open(log, "ab", buffering=1 << 20)
        self.guard = threading.Lock()

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _log(self, *args, flush=False):
        with self.guard:
            self.log.write(record(*args))
            if flush:
                self.log.flush()

    # ---- what is logged ----------------------------------------------------
    def write(self, path, data, offset, fh):
        written = os.pwrite(fh, data, offset)
        self._log(b"W", path, offset, written, data[:written])
        return written

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        self._log(b"F", path, flush=True)
        return 0

    def truncate(self, path, length, fh=None):
        with open(self._path(path), "r+b") as f:
            f.truncate(length)
        self._log(b"T", path, length)
        return 0

    def create(self, path, mode, fi=None):
        name = os.path.basename(path)
        if os.path.dirname(path) == "/" and name.startswith(MARK_PREFIX):
            label = name[len(MARK_PREFIX):].encode()
            self._log(b"M", path, 0, len(label), label, flush=True)
            raise fusepy.FuseOSError(errno.EEXIST)
        return os.open(self._path(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

    # ---- plain passthrough ---------------------------------------------------
    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {k: getattr(st, k) for k in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                             "st_atime", "st_mtime", "st_ctime")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        return os.open(self._path(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC))

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def unlink(self, path):
        os.unlink(self._path(path))
        return 0

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)
        return 0

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)
        return 0

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)
        return 0

    def statfs(self, path):
        st = os.statvfs(self.backing)
        return {k: getattr(st, k) for k in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                             "f_files", "f_ffree", "f_favail", "f_namemax")}

    def destroy(self, path):
        with self.guard:
            self.log.flush()


def main():
    backing, mountpoint, log = sys.argv[1:4]
    # One request at a time: the log's order is the order the devices saw.
    fusepy.FUSE(WriteLog(backing, log), mountpoint, foreground=True, nothreads=True, big_writes=True,
                max_write=131072, default_permissions=True, allow_other=True)


if __name__ == "__main__":
    main()
