// The spin lock that guards the process-stream list. Held only for a fork and
// a list update, never while a program is waited for.
#pragma once

void ProcStreamListLock();
void ProcStreamListUnlock();
