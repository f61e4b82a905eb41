// What every child this library forks does first.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

// The child is killed when the process that forked it dies, so a program it
// runs never goes on writing after the updater (and its boot lock) are gone.
// `parent` is the forking process's id, taken before the fork: a parent that
// died before the request took effect ends the child at once. Failures of
// prctl are ignored: the child goes on as before.
inline void ProcChildDieWithParent(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(255);
}
