/*
 * Reads the key-value version records of the running system and of a patch into fixed structures.
 * Each value goes through ReadKey into a buffer one character larger than its capacity. Required
 * keys are read in order, and the first failure is logged and sets the code. Numbers are parsed
 * only after every read has succeeded, and both readers end by rejecting a zero build number or a
 * combined major*100+minor value of 99 or less.
 */
#include "updater/checks/version_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "lib/errors/errors.h"
#include "lib/file/file.h"

KEST_LOG_TAG("updater_util");

namespace {

// Reads `key` into `buffer` of `capacity` characters. 1 found, 0 absent or
// empty, -1 unreadable (including a value longer than the capacity).
int ReadKey(const char* path, const char* key, char* buffer, int capacity) {
    // The buffer is cleared first, so a key that is absent or empty leaves an empty string.
    buffer[0] = '\0';
    // capacity+1 leaves room for the terminator; each caller's buffer has that size, for example
    // unique[129] for capacity 128.
    const int ret = VLIBCFileGetKeyValue(path, key, buffer, capacity + 1, 0);
    if (ret < 0) {
        buffer[0] = '\0';
        return -1;
    }
    return ret > 0 ? 1 : 0;
}

// A key that must be present; `failure` is logged with the file's path when it is not.
struct RequiredKey {
    const char* key;
    char* buffer;
    int capacity;
    const char* failure;
};

// Reads every key in order; the first one missing or unreadable is logged and
// sets *code.
bool ReadRequiredKeys(const char* path, std::span<const RequiredKey> keys, int failCode, int* code) {
    for (const RequiredKey& r : keys) {
        // For a required key, absent or empty fails just as unreadable does.
        if (ReadKey(path, r.key, r.buffer, r.capacity) <= 0) {
            KLOG(LOG_ERR, r.failure, path);
            *code = failCode;
            return false;
        }
    }
    return true;
}

// Non-numeric text gives 0, which the build-number check later rejects.
int ToInt(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }
// A size the package announces. One out of the 64-bit range becomes -1, which
// no space check lets pass (a clamped value could add up to anything).
int64_t ToSizeKiB(const char* text) {
    // errno must be cleared first because strtoll sets it only on a range error; text with no
    // number still gives 0.
    errno = 0;
    const long long value = strtoll(text, nullptr, 10);
    return errno == ERANGE ? -1 : value;
}
// The minor is taken modulo 100: 6 and 2 give 602, and 6 and 102 also give 602.
int Combined(int major, int minor) { return major * 100 + minor % 100; }

}  // namespace

int GetSysVersionInfo(const char* root, SysVersionInfo* info, int* code) {
    if (root == nullptr || info == nullptr || code == nullptr) {
        KLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }
    char versionPath[128];
    char infoPath[128];
    // A root of "/" yields "///etc.defaults/VERSION", which the file system resolves like the
    // single-slash path.
    snprintf(versionPath, sizeof versionPath, "%s/%s", root, "/etc.defaults/VERSION");
    snprintf(infoPath, sizeof infoPath, "%s/%s", root, "/etc.defaults/kestinfo.conf");

    char unique[129], osName[9] = "KOS", major[5], minor[5], phase[17], product[33], build[9];
    // Code 8 is for a missing unique key; the version keys below give 6.
    if (ReadKey(infoPath, "unique", unique, 128) <= 0) {
        KLOG(LOG_ERR, "%s:%d fail to read company in %s", infoPath);
        *code = 8;
        return -1;
    }
    // os_name is optional; when it is absent the built-in default name is written.
    if (ReadKey(infoPath, "os_name", osName, 8) <= 0) snprintf(osName, sizeof osName, "KOS");

    const RequiredKey kHead[] = {
        {"majorversion", major, 4, "%s:%d fail to read major version in %s"},
        {"minorversion", minor, 4, "%s:%d fail to read minor version in %s"},
        {"buildphase", phase, 16, "%s:%d fail to read buildphase in %s"},
    };
    if (!ReadRequiredKeys(versionPath, kHead, 6, code)) return -1;
    // The product version is optional: only a read error is logged, and the buffer then stays
    // empty.
    if (ReadKey(versionPath, "productversion", product, 32) < 0) {
        KLOG(LOG_ERR, "%s:%d fail to read porduct version in %s", versionPath);
    }
    // buildnumber gets a list of its own so that it is read after productversion.
    const RequiredKey kBuild[] = {{"buildnumber", build, 8, "%s:%d fail to read buildnumber in %s"}};
    if (!ReadRequiredKeys(versionPath, kBuild, 6, code)) return -1;

    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->buildNumber = ToInt(build);
    info->buildPhase = ToInt(phase);
    info->combined = Combined(info->major, info->minor);
    snprintf(info->unique, sizeof info->unique, "%s", unique);
    snprintf(info->osName, sizeof info->osName, "%s", osName);
    snprintf(info->productVersion, sizeof info->productVersion, "%s", product);

    // A combined value of 99 or less means a major version of 0 or below; majorversion "0" with
    // minor 9 gives 9.
    if (info->buildNumber == 0 || info->combined <= 99) {
        KLOG(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        *code = 6;
        return -1;
    }
    return 0;
}

bool PatchVersionFileUsable(const char* path) {
    struct stat st {};
    // Only the owner's read bit is tested, not whether this process may read the file.
    return stat(path, &st) == 0 && st.st_size > 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0;
}

int GetPatchVersionInfo(const char* patchDir, PatchVersionInfo* info, int* code) {
    if (patchDir == nullptr || info == nullptr || code == nullptr) {
        KLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s", patchDir, "VERSION");
    // A missing, empty or non-regular VERSION gives code 7, and so does every later failure here
    // except a missing unique, which gives 9.
    if (!PatchVersionFileUsable(path)) {
        KLOG(LOG_ERR, "%s:%d the file [%s]", path);
        *code = 7;
        return -1;
    }
    char unique[129], major[5], minor[5], phase[17], product[33], build[9];
    char sizes[4][128];
    if (ReadKey(path, "unique", unique, 128) <= 0) {
        *code = 9;
        return -1;
    }
    // These messages name no file: the path passed along is not printed.
    const RequiredKey kHead[] = {
        {"majorversion", major, 4, "%s:%d Fail to read new major version"},
        {"minorversion", minor, 4, "%s:%d Fail to read new minor version"},
        {"buildphase", phase, 16, "%s:%d Fail to read new build phase"},
    };
    if (!ReadRequiredKeys(path, kHead, 7, code)) return -1;
    if (ReadKey(path, "productversion", product, 32) < 0) {
        KLOG(LOG_ERR, "%s:%d Fail to read new product version");
    }
    // Each size allows 127 characters. A missing size fails with 7; an out-of-range number becomes
    // -1 through ToSizeKiB.
    const RequiredKey kTail[] = {
        {"buildnumber", build, 8, "%s:%d Fail to read new build number"},
        {"extractsize", sizes[0], 127, "%s:%d Fail to get patch size"},
        {"packageextractsize", sizes[1], 127, "%s:%d Fail to get package size"},
        {"indexdbextractsize", sizes[2], 127, "%s:%d Fail to get indexdb size"},
        {"kesthdpackimgextractsize", sizes[3], 127, "%s:%d Fail to get kesthdpack size"},
    };
    if (!ReadRequiredKeys(path, kTail, 7, code)) return -1;

    snprintf(info->unique, sizeof info->unique, "%s", unique);
    snprintf(info->productVersion, sizeof info->productVersion, "%s", product);
    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->buildPhase = ToInt(phase);
    info->buildNumber = ToInt(build);
    info->combined = Combined(info->major, info->minor);
    info->extractSize = ToSizeKiB(sizes[0]);
    info->packageExtractSize = ToSizeKiB(sizes[1]);
    info->indexDbExtractSize = ToSizeKiB(sizes[2]);
    info->hdPackImgExtractSize = ToSizeKiB(sizes[3]);

    // The same sanity rule as for the system record, here with code 7.
    if (info->buildNumber == 0 || info->combined <= 99) {
        KLOG(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        *code = 7;
        return -1;
    }
    return 0;
}
