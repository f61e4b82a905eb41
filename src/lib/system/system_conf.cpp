// Yes/no probes of the kind of system this is. A marker file in /tmp answers
// quickly; without one the info file decides and the answer is left as a
// marker for every later probe, in this process and in others.
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/system/system.h"

KEST_LOG_TAG("lib/system/system_conf");

namespace {

constexpr char kDefaultsInfo[] = "/etc.defaults/kestinfo.conf";
constexpr char kCurrentInfo[] = "/etc/kestinfo.conf";

constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";
constexpr char kDrRunningMarker[] = "/tmp/.systemdr.running";
constexpr char kDrNotRunningMarker[] = "/tmp/.systemdr.not.running";
constexpr char kHaRunningMarker[] = "/tmp/.ha.running";
constexpr char kHaNotRunningMarker[] = "/tmp/.ha.not.running";
constexpr char kHaActiveRole[] = "/tmp/ha_role_active";

// The answer of the marker pair when one of them is there (the "yes" marker
// wins), otherwise the info file's answer, left behind as a marker. Anyone may
// create files in /tmp, and a planted marker would decide for every later
// update (that the system is dual-headed, or a high-availability pair whose
// hard hooks then fail): only root's markers answer. One of another user falls
// through to the info file, and the touch then leaves it as it is.
int MarkedAnswer(const char* yesMarker, const char* noMarker, const char* info, const char* key) {
    if (PathPresentOfRoot(yesMarker)) return 1;
    if (PathPresentOfRoot(noMarker)) return 0;
    const int yes = VLIBCFileCheckKeyValue(info, key, "yes", 0) == 1 ? 1 : 0;
    const char* marker = yes ? yesMarker : noMarker;
    if (VLIBCFileTouch(marker) != 0) KLOG(LOG_ERR, "%s:%d Failed to touch '%s'", marker);
    return yes;
}

}  // namespace

int VLIBCFileTouch(const char* path) {
    if (path == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad parameters");
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    if (VLIBCFileIsRegular(path) == 1) return 0;
    // Markers live in world-writable /tmp: only a file this call creates is
    // opened, so a link planted under the name never makes us create a file
    // elsewhere, a FIFO never blocks us, and a file that appeared since the
    // check above is never truncated.
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) {
        // Someone else made the marker in between: it is there, untouched.
        const int err = errno;
        if (err == EEXIST && VLIBCFileIsRegular(path) == 1) return 0;
        errno = err;
        KLOG(LOG_ERR, "%s:%d file exist: %s, errno=%m", path);
        return -1;
    }
    return 0;
}

int VLIBCConfSupportDualHead() {
    static const int answer =
        MarkedAnswer(kDualHeadMarker, kNotDualHeadMarker, kDefaultsInfo, "support_dual_head");
    return answer;
}

int VLIBCConfSystemDRRunning() {
    return MarkedAnswer(kDrRunningMarker, kDrNotRunningMarker, kCurrentInfo, "runsystemdr");
}

int VLIBCConfDefaultsIsYes(const char* key) {
    if (key == nullptr) return 0;
    // Room for "yes" in any case and one more character: a longer value is an error.
    char value[5] = {};
    if (VLIBCFileGetKeyValue(kDefaultsInfo, key, value, sizeof value, 0) < 0) return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int VLIBCConfIsMiniUnit() {
    static const int answer = VLIBCConfDefaultsIsYes("miniunit");
    return answer;
}

int VLIBCConfSupportRaid() {
    static const int answer = VLIBCConfDefaultsIsYes("supportraid");
    return answer;
}

int VLIBCHaIsRunning() {
    if (IsRegularFileOfRoot(kHaRunningMarker)) return 1;
    if (IsRegularFileOfRoot(kHaNotRunningMarker)) return 0;
    if (VLIBCFileCheckKeyValue(kDefaultsInfo, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(kCurrentInfo, "runha", "yes", 0) == 1) {
        return 1;
    }
    VLIBCFileTouch(kHaNotRunningMarker);
    return 0;
}

int VLIBCHaIsActive() { return VLIBCHaIsRunning() == 1 && IsRegularFileOfRoot(kHaActiveRole) ? 1 : 0; }
