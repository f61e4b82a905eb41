// The service store's refusal of a missing argument: one log line naming the
// failed condition, and VLIB_ERR_BAD_PARAMETERS, both at the caller's line.
#pragma once

#include "lib/errors/errors.h"

#define SERVICE_REFUSE_ARGUMENT(condition)                                        \
    do {                                                                          \
        KLOG(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", (condition), 0);      \
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);                                    \
    } while (0)
