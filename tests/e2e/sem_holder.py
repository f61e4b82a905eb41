"""Takes the boot lock as another process of the appliance would, run inside the
sandbox as root:

    sem_holder.py CREATOR OWNER HOLDER MODE

Makes the set when it is not there (as uid CREATOR, permissions MODE in octal,
value 1) and hands it to uid OWNER, then takes the lock as uid HOLDER with undo,
prints "held <pid>" and keeps it until a line arrives on stdin or it is killed.
Ids change through the effective uid only, so root's own rights come back for
the next step."""
import ctypes
import os
import struct
import sys

KEY = 0x09335808
IPC_CREAT, IPC_SET, IPC_STAT, SETVAL, SEM_UNDO = 0o1000, 1, 2, 16, 0x1000
UID_OFFSET = 4  # of struct semid_ds: the key (int), then the owner's uid

libc = ctypes.CDLL(None, use_errno=True)
creator, owner, holder = map(int, sys.argv[1:4])
mode = int(sys.argv[4], 8)


def check(ok, what):
    if not ok:
        sys.exit(f"{what}: {os.strerror(ctypes.get_errno())}")


os.seteuid(creator)
semid = libc.semget(KEY, 1, IPC_CREAT | mode)
check(semid >= 0, "semget")
check(libc.semctl(semid, 0, SETVAL, ctypes.c_int(1)) == 0, "semctl SETVAL")
os.seteuid(0)
if owner != creator:
    ds = ctypes.create_string_buffer(256)  # larger than struct semid_ds
    check(libc.semctl(semid, 0, IPC_STAT, ds) == 0, "semctl IPC_STAT")
    struct.pack_into("I", ds, UID_OFFSET, owner)
    check(libc.semctl(semid, 0, IPC_SET, ds) == 0, "semctl IPC_SET")
os.seteuid(holder)
take = ctypes.create_string_buffer(struct.pack("HhH", 0, -1, SEM_UNDO))
check(libc.semop(semid, take, 1) == 0, "semop")
print(f"held {os.getpid()}", flush=True)
sys.stdin.readline()
