// The update proper: checks, flash phase, post-actions and the one failure
// exit with its rollback.
#pragma once

#include "updater/driver/update_run.h"

// Runs the whole sequence for the package beside `programWord` (the first
// command-line word). 0, or the error code of the failure exit.
int UpdateSequence(UpdateRun& run, const char* programWord);
