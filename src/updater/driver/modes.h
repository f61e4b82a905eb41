// What the entry point needs beyond the subsystems it hands each mode to:
// start-up duties and the -b mode's own result.
#pragma once


// Start-up duties that belong to the platform library.
void UPDTForkHandlersRegister();
bool UPDTEmmcBootProbe();

// -b: the BIOS update on its own; 21 when it failed.
int UPDTModeBiosUpdate();
