/*
 * One function-local UpdateRun, built on first call, shared by every caller.
 */
#include "updater/driver/update_run.h"

UpdateRun& UPDTCurrentRun() {
    static UpdateRun run;
    return run;
}
