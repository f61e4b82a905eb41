// The run modes the entry point chooses between. Each returns the value whose
// low 8 bits become the exit status.
#pragma once

#include "updater/driver/update_run.h"

// Start-up duties that belong to the platform library.
void UPDTForkHandlersRegister();
bool UPDTEmmcBootProbe();

int UPDTModeCheckVersionOnDisk(const char* patchDir);  // -d
int UPDTModeVerifyRecoverPatch(const char* path);      // -a
int UPDTModeFullVolumeCheck();                         // -p
int UPDTModeHookRun(int pre);                          // -k pre / -k post
int UPDTModeFactoryUpdate();                           // -f
int UPDTModeBiosUpdate();                              // -b
int UPDTModeUpdate(UpdateRun& run, int argc, char** argv);
