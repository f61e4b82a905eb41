#include "updater/runtime/settings.h"

// The one way in for the operations whose system signature takes no settings.
RunSettings& UPDTSettings() {
    static RunSettings settings;
    return settings;
}
