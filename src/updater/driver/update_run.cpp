#include "updater/driver/update_run.h"

UpdateRun& UPDTCurrentRun() {
    static UpdateRun run;
    return run;
}

// The one way in for the operations whose system signature takes no run.
RunSettings& UPDTSettings() { return UPDTCurrentRun().settings; }
