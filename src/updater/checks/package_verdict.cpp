// The -p mode's verdict. Hard checks stop at the first problem with
// "can_continue" = "no"; the soft checks all run and collect what the user
// should know before going on with "can_continue" = "yes". The texts come from
// the strings file the package ships for each language.
#include "updater/checks/package_verdict.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/errors/scoped.h"
#include "lib/file/file.h"
#include "lib/list/list.h"
#include "lib/proc/proc.h"
#include "lib/service/service.h"
#include "lib/system/system.h"
#include "lib/volume/volume.h"
#include "updater/checks/space_rules.h"
#include "updater/runtime/settings.h"
#include "updater/checks/version_info.h"

KEST_LOG_TAG("updater_util");

namespace {

// Returned by a check that wrote something to show, and also when a check cannot run at all; 0
// lets the next check go on.
constexpr int kVerdictShown = 62;
// A system whose build number is at or below this one is stopped by the version check; any later
// build passes it.
constexpr int kLastBuildNeedingIntermediate = 7320;
// The LDAP check stops only systems at or below this build that also have the ldap-server service
// enabled.
constexpr int kLastBuildWithLdapConflict = 15016;
// Volumes with more free space than this are skipped by the iSCSI check.
constexpr uint64_t kIscsiSpaceLimit = 104857600;

constexpr size_t kTextSize = 512;     // a strings-file text, and the hard checks' reasons
constexpr size_t kReasonSize = 8192;  // the version check's and the soft checks' reasons
constexpr size_t kLabelSize = 128;
constexpr size_t kItemSize = 1024;
constexpr size_t kItemsSize = 2048;
constexpr int kListSize = 512;

constexpr const char kPackageTool[] = "/usr/kest/bin/kestpkg";
constexpr const char kSkipDrCheckMarker[] = "/tmp/.skip_dr_upgrade_check";
constexpr const char kLedgerlyInfo[] = "/var/packages/Ledgerly/INFO";
constexpr const char kDriftdockInfo[] = "/var/packages/Driftdock/INFO";

struct Package {
    const char* id;
    const char* displayName;
};

constexpr const char* kUnsupportedOnHaPair[] = {"Hypervane", "Mendfall", "Letterbox", "Exaroom"};
// Enabled packages of this table and the next are listed by display name in the soft checks' text,
// each table under its own heading.
constexpr Package kIncompatible[] = {
    {"Pebblecast", "Pebblecast"},
    {"Strataloom", "Strataloom"},
    {"Gorvane", "Gorvane"},
};
constexpr Package kNeverSupported[] = {
    {"Bellwick", "Bellwick"},
    {"Ferrymark", "Ferrymark"},
    {"Quartzkeep", "Quartz Keep"},
    {"Lumenvault", "Lumen Vault"},
    {"Wardpost", "Ward Post"},
};

// Texts live in fixed buffers; a longer result is cut to the buffer on purpose.
__attribute__((format(printf, 3, 4))) void FormatCut(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(out, size, format, args);
    va_end(args);
}

// A text of the strings file; empty when the key cannot be read, and the
// check goes on with it.
void ReadText(const char* stringsPath, const char* key, char (&text)[kTextSize]) {
    // A result of 0 counts as a failure too, so a key with an empty value reads as an empty text.
    if (VLIBCFileGetKeyValue(stringsPath, key, text, sizeof text, 0) <= 0) {
        text[0] = '\0';
        KLOG(LOG_ERR, "%s:%d Failed to find key [0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
}

// The verdict file of this run. /tmp is anyone's: the key-value writer would
// read what a link planted at the path points to into the verdict. So the run
// first makes the file itself, exclusively and following nothing; /tmp's
// sticky bit then keeps everyone else from replacing a file of root.
struct VerdictFile {
    bool made = false;
};

// Creates the file once per run; later calls return at once on `made`. On EEXIST it removes what
// is there and tries once more; a second failure or a failed unlink sets VLIB_ERR_OPEN and returns
// false.
bool MakeVerdictFile(VerdictFile& file) {
    if (file.made) return true;
    for (int attempt = 1;; ++attempt) {
        // The descriptor closes at the end of the scope; only the file's existence matters before
        // the key-value writer is given its path.
        UniqueFd fd(open(kVerdictPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd) {
            file.made = true;
            return true;
        }
        // Something came in the way since the run removed the old file: once more.
        if (errno != EEXIST || attempt == 2 || unlink(kVerdictPath) != 0) break;
    }
    VLIB_ERR_SET(VLIB_ERR_OPEN);
    return false;
}

// A failed write leaves the outcome as it is: the exit status still tells the
// update service that something is to be shown or that the check failed.
void WriteVerdict(VerdictFile& file, const char* canContinue, const char* reason) {
    if (!MakeVerdictFile(file)) {
        KLOG(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    // A later verdict of the same run sets these same two keys again, which is how it replaces an
    // earlier one.
    if (VLIBCFileSetKeyValue(kVerdictPath, "can_continue", canContinue, nullptr) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
    if (VLIBCFileSetKeyValue(kVerdictPath, "reason", reason, nullptr) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to set key value [0x%04X %s:%d]", VLIB_ERR_ARGS);
    }
}

// A hard problem shown as the strings file's text for `key` and a line break.
void BlockWithText(const char* strings, VerdictFile& verdict, const char* key) {
    char text[kTextSize];
    ReadText(strings, key, text);
    char reason[kTextSize];
    // An empty text still gives "<br>", so the verdict is written even when the strings file lacks
    // the key.
    FormatCut(reason, sizeof reason, "%s<br>", text);
    WriteVerdict(verdict, "no", reason);
}

// A package counts as enabled when its "enabled" entry is a regular file; the id must fit the
// 256-byte path.
bool PackageEnabled(const char* id) {
    char path[256];
    snprintf(path, sizeof path, "/var/packages/%s/enabled", id);
    return VLIBCFileIsRegular(path) == 1;
}

// Installed means the package tool, run with "version" and the id, returned 0.
bool PackageInstalled(const char* id) { return VLIBCProcExeclDetached(kPackageTool, "version", id) == 0; }

// Only a marker that root left counts: anyone may create files in /tmp.
bool SkipDrCheckMarked() { return IsRegularFileOfRoot(kSkipDrCheckMarker); }

// 1 when `path` is a regular file with a section heading, 0 when not, -1 when
// the section list cannot be made.
int HoldsLunSection(const char* path) {
    // The volume root is anyone's: a link or a FIFO planted there is not a
    // configuration file of ours.
    if (!IsRegularFileNoFollow(path)) return 0;
    SzListScope sections(kListSize);
    if (!sections) return -1;
    // The answer is -1 only when the section list cannot be allocated; a file without sections, or
    // a failed enumeration, reads as 0.
    return VLIBCFileEnumSection(path, sections.addr()) > 0 ? 1 : 0;
}

int VersionCheck(const char* strings, VerdictFile& verdict, const SysVersionInfo& sys) {
    if (sys.buildNumber > kLastBuildNeedingIntermediate) return 0;
    KLOG(LOG_ERR, "%s:%d orgKOSVersion=%d", sys.combined);
    char tmpl[kTextSize];
    ReadText(strings, "not_enough_version", tmpl);
    char label[kLabelSize];
    // With combined 450 and no OS name the label is "KOS 5.0", which fills the first "%s" of the
    // "not_enough_version" text.
    FormatCut(label, sizeof label, "%s %s", sys.osName[0] != '\0' ? sys.osName : "KOS",
             RequiredReleaseLabel(sys.combined, sys.buildNumber));
    char reason[kReasonSize];
    FillTemplate(tmpl, label, reason, sizeof reason);
    WriteVerdict(verdict, "no", reason);
    // Without the text there is nothing to show; a later verdict replaces this one.
    if (reason[0] == '\0') return 0;
    KLOG(LOG_ERR, "%s:%d Version not enough");
    return kVerdictShown;
}

int IscsiCheck(const char* strings, VerdictFile& verdict) {
    // Local volumes are looked at in list order; the first one that is low on space and holds an
    // iSCSI LUN configuration stops the update.
    VolumeInfoListPtr volumes(VolumeMountVolAllEnum(0, kVolumeLocLocal, 0));
    for (const VolumeInfo* volume = volumes.get(); volume != nullptr; volume = volume->next) {
        if (FSGetFSAvailSize(volume->mountPath) > kIscsiSpaceLimit) continue;
        char target[256], lun[256];
        snprintf(target, sizeof target, "%s/@iSCSITrg/iscsi_lun.conf", volume->mountPath);
        snprintf(lun, sizeof lun, "%s/@iSCSI/LUN/iscsi_lun.conf", volume->mountPath);
        int holds = HoldsLunSection(target);
        // The LUN-folder configuration is read only when the target-folder one has no section; an
        // allocation failure in either stops the run without a verdict.
        if (holds == 0) holds = HoldsLunSection(lun);
        if (holds < 0) {
            KLOG(LOG_ERR, "%s:%d Failed to allocate memory for list. [0x%04X %s:%d]", VLIB_ERR_ARGS);
            KLOG(LOG_ERR, "%s:%d Failed to pass free volume space hard check for iSCSI LUN updater.");
            return kVerdictShown;
        }
        if (holds == 0) continue;
        KLOG(LOG_ERR, "%s:%d Out of free space for iSCSI LUN updater. root path: %s", volume->mountPath);
        char text[kTextSize];
        ReadText(strings, "full_volume_desc", text);
        char reason[kTextSize];
        // The mount path is cut to 31 characters in the reason, and the whole reason to kTextSize.
        FormatCut(reason, sizeof reason, "%s<br>[%.31s]", text, volume->mountPath);
        WriteVerdict(verdict, "no", reason);
        KLOG(LOG_ERR, "%s:%d Failed to pass free volume space hard check for iSCSI LUN updater.");
        return kVerdictShown;
    }
    return 0;
}

int LdapCheck(const char* strings, VerdictFile& verdict) {
    SysVersionInfo sys{};
    int code = 0;
    // Failing to read the installed system's version stops the update without writing a verdict.
    if (GetSysVersionInfo("/", &sys, &code) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", code);
        KLOG(LOG_ERR, "%s:%d Failed to check ldap server enable state.");
        return kVerdictShown;
    }
    // Passes when the build is past kLastBuildWithLdapConflict or when ServiceIsEnabled gives
    // anything other than 1.
    if (sys.buildNumber > kLastBuildWithLdapConflict || ServiceIsEnabled("ldap-server") != 1) return 0;
    BlockWithText(strings, verdict, "ldap_with_dwx_desc");
    KLOG(LOG_ERR, "%s:%d Failed to check ldap server enable state.");
    return kVerdictShown;
}

int HaPackageCheck(const char* strings, VerdictFile& verdict) {
    char installed[kTextSize] = "";
    size_t used = 0;
    for (const char* id : kUnsupportedOnHaPair) {
        if (!PackageInstalled(id)) continue;
        // snprintf returns the length it wanted, which may exceed the room left; clamping `used`
        // to sizeof installed - 1 keeps the next write inside the buffer. Two installed packages
        // give "Hypervane, Letterbox".
        const int n = snprintf(installed + used, sizeof installed - used, used == 0 ? "%s" : ", %s", id);
        used = std::min(used + static_cast<size_t>(std::max(n, 0)), sizeof installed - 1);
    }
    if (installed[0] == '\0') return 0;
    char tmpl[kTextSize];
    ReadText(strings, "not_supported_pkg_for_dwx", tmpl);
    char reason[kTextSize];
    // The installed names fill the first "%s" of the "not_supported_pkg_for_dwx" text.
    FillTemplate(tmpl, installed, reason, sizeof reason);
    WriteVerdict(verdict, "no", reason);
    KLOG(LOG_ERR, "%s:%d Failed to check if any conflict pkg exists.");
    return kVerdictShown;
}

int DrCheck(const char* strings, VerdictFile& verdict) {
    // Passes when VLIBCConfSystemDRRunning does not return 1, or when root has left the skip
    // marker.
    if (VLIBCConfSystemDRRunning() != 1 || SkipDrCheckMarked()) return 0;
    BlockWithText(strings, verdict, "block_new_kos_dr_desc");
    KLOG(LOG_ERR, "%s:%d Failed to upgrade due to some reason in Q7DR.");
    return kVerdictShown;
}

void CollectEnabled(const Package* packages, size_t count, SzListScope& list) {
    for (size_t i = 0; i < count; ++i) {
        if (!PackageEnabled(packages[i].id)) continue;
        char item[kItemSize];
        // Each item is an HTML list entry; a failed push is logged and that package is left out of
        // the text.
        FormatCut(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>", packages[i].displayName);
        if (VLIBCSzListPush(list.addr(), item) < 0) {
            KLOG(LOG_ERR, "%s:%d Failed to append %s to list", packages[i].displayName);
        }
    }
}

void PackageText(const char* strings, SzListScope& incompatible, SzListScope& neverSupported,
                 char (&out)[kReasonSize]) {
    out[0] = '\0';
    // Both lists are owned by the caller; they are filled here and judged below by their counts.
    CollectEnabled(kIncompatible, std::size(kIncompatible), incompatible);
    CollectEnabled(kNeverSupported, std::size(kNeverSupported), neverSupported);
    if (incompatible.count() == 0 && neverSupported.count() == 0) return;

    char incompatibleDesc[kTextSize], neverSupportDesc[kTextSize];
    ReadText(strings, "incompatible_desc", incompatibleDesc);
    ReadText(strings, "never_support_desc", neverSupportDesc);
    char incompatibleItems[kItemsSize] = "", neverSupportItems[kItemsSize] = "";
    // Items are joined with an empty separator, as each is already a whole <li> element; a failed
    // dump leaves that heading with no items.
    if (VLIBCSzListDump2Str(incompatible.get(), "", incompatibleItems, sizeof incompatibleItems) < 0) {
        incompatibleItems[0] = '\0';
        KLOG(LOG_ERR, "%s:%d Failed to dump incompatible list to string");
    }
    if (VLIBCSzListDump2Str(neverSupported.get(), "", neverSupportItems, sizeof neverSupportItems) < 0) {
        neverSupportItems[0] = '\0';
        KLOG(LOG_ERR, "%s:%d Failed to dump never_support list to string");
    }
    // Only a heading that has enabled packages appears, each followed by its items and a line
    // break.
    if (incompatible.count() > 0 && neverSupported.count() > 0) {
        FormatCut(out, sizeof out, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems, neverSupportDesc,
                 neverSupportItems);
    } else if (incompatible.count() > 0) {
        FormatCut(out, sizeof out, "%s%s<br>", incompatibleDesc, incompatibleItems);
    } else {
        FormatCut(out, sizeof out, "%s%s<br>", neverSupportDesc, neverSupportItems);
    }
}

void LedgerlyText(const char* strings, char (&out)[kTextSize]) {
    out[0] = '\0';
    // Without a Ledgerly INFO file there is no text; a version that cannot be read or split also
    // gives none, with a log line.
    if (access(kLedgerlyInfo, F_OK) != 0) return;
    char version[32] = "";
    if (VLIBCFileGetKeyValue(kLedgerlyInfo, "version", version, sizeof version, 0) < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get Tabulary version [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    SzListScope parts(kListSize);
    if (!parts) {
        KLOG(LOG_ERR, "%s:%d Failed to allocate memory [0x%04X %s:%d]", VLIB_ERR_ARGS);
        return;
    }
    // A version "2.5.1" splits into "2", "5" and "1"; only the first part is judged.
    const int pieces = VLIBCStrTok(version, ".", parts.addr());
    if (pieces < 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get Tabulary token from %s. [0x%04X %s:%d]", version, VLIB_ERR_ARGS);
        return;
    }
    if (pieces == 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get Tabulary version from %s", version);
        return;
    }
    if (!LedgerlyMajorIsOld(parts[0])) return;
    char text[kTextSize];
    // The key is chosen by whether the Driftdock INFO path is a regular file.
    ReadText(strings,
             VLIBCFileIsRegular(kDriftdockInfo) == 1 ? "update_to_tabulary3_and_replace_driftdock"
                                                     : "update_to_tabulary3",
             text);
    FormatCut(out, sizeof out, "%s<br>", text);
}

// Unlike the hard checks, all parts run: the package text, the volume rule for the patch's
// packageExtractSize, then the Ledgerly note, joined in that order into one "yes" verdict.
int SoftChecks(const char* strings, VerdictFile& verdict, const char* programDir) {
    SzListScope incompatible(kListSize);
    SzListScope neverSupported(kListSize);
    // Either list failing to allocate stops the run before any text is gathered, without a
    // verdict.
    if (!incompatible || !neverSupported) {
        KLOG(LOG_ERR, "%s:%d Failed to allocate list");
        KLOG(LOG_ERR, "%s:%d soft check failed");
        return kVerdictShown;
    }
    char packageText[kReasonSize];
    PackageText(strings, incompatible, neverSupported, packageText);

    PatchVersionInfo patch{};
    int code = 0;
    // The patch's version information is read from the program's directory; failing to read it
    // returns without a verdict.
    if (GetPatchVersionInfo(programDir, &patch, &code) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get patch info, errorNum = %d", code);
        KLOG(LOG_ERR, "%s:%d soft check failed");
        return kVerdictShown;
    }
    char volumeText[kTextSize] = "";
    int64_t need = 0;
    // Any nonzero answer from the volume rule adds the full-volume text.
    if (PackageVolumeRule("CheckPackageSizeFullVolume", patch.packageExtractSize, &need) != 0) {
        char text[kTextSize];
        ReadText(strings, "full_volume_desc", text);
        FormatCut(volumeText, sizeof volumeText, "%s<br>", text);
    }

    char ledgerlyText[kTextSize];
    LedgerlyText(strings, ledgerlyText);

    char reason[kReasonSize];
    FormatCut(reason, sizeof reason, "%s%s%s", packageText, volumeText, ledgerlyText);
    // A "yes" verdict is written even with an empty reason; only the return value tells whether
    // there is something to show.
    WriteVerdict(verdict, "yes", reason);
    if (reason[0] == '\0') return 0;
    KLOG(LOG_ERR, "%s:%d Inform user or block update flow");
    return kVerdictShown;
}

}  // namespace

// Decided by the combined version first, and by the build number only above 499: combined 300
// gives "4.3"; combined 600 gives "5.2-5565" with build 5000 and "6.0-7321" with build 6000.
const char* RequiredReleaseLabel(int combined, int buildNumber) {
    if (combined <= 200) return "2.1";
    if (combined <= 402) return "4.3";
    if (combined <= 499) return "5.0";
    return buildNumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

// A null template or value counts as empty, and only the first "%s" is replaced: "Install %s now"
// with "KOS 4.3" gives "Install KOS 4.3 now". The result passes through a "%s" format, so the
// template is never itself a format; a null `out` or zero size does nothing.
void FillTemplate(const char* tmpl, const char* value, char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const std::string_view text(tmpl != nullptr ? tmpl : "");
    std::string filled(text);
    if (const size_t at = text.find("%s"); at != std::string_view::npos) {
        filled.replace(at, 2, value != nullptr ? value : "");
    }
    snprintf(out, size, "%s", filled.c_str());
}

bool StringsFilePath(const char* programDir, const char* language, char* out, size_t size) {
    if (programDir == nullptr || language == nullptr || out == nullptr || size == 0) return false;
    // The path is written before the language is judged, so on a false return `out` may still hold
    // it, as the caller's log line prints.
    const int n = snprintf(out, size, "%s/texts/%s/strings", programDir, language);
    const std::string_view lang(language);
    if (lang.empty() || lang == "." || lang == ".." || lang.find('/') != std::string_view::npos) return false;
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool LedgerlyMajorIsOld(const char* firstPart) {
    if (firstPart == nullptr) return false;
    errno = 0;
    // strtoll reads a leading number and ignores what follows, so "2beta" counts as 2; text
    // without leading digits reads 0, and an out-of-range number sets errno, both giving false.
    const long long major = strtoll(firstPart, nullptr, 10);
    return errno == 0 && (major == 1 || major == 2);
}

int CheckPackageSizeFullVolume(const RunSettings& settings) {
    // The active node decides for the pair; a passive one has nothing to say.
    if (VLIBCHaIsRunning() == 1 && VLIBCHaIsActive() != 1) return 0;

    // dirname may change the string it is given, so each of its two uses gets its own copy of the
    // program path.
    UniqueCString stringsCopy(strdup(settings.programPath.c_str()));
    UniqueCString patchCopy(strdup(settings.programPath.c_str()));
    if (!stringsCopy || !patchCopy) {
        KLOG(LOG_ERR, "%s:%d Failed to strdup, err=%m");
        return kVerdictShown;
    }
    char strings[4096] = "";
    const bool named = StringsFilePath(dirname(stringsCopy.get()), settings.language.c_str(), strings, sizeof strings);
    unlink(kVerdictPath);  // the first verdict written makes the file anew
    // The old verdict is already removed at this point, so a missing strings file is reported by
    // the return value alone.
    if (!named || VLIBCFileIsRegular(strings) != 1) {
        VLIB_ERR_SET(VLIB_ERR_FILE_NOT_FOUND);
        KLOG(LOG_ERR, "%s:%d Failed to get strings! %s[0x%04X %s:%d]", strings, VLIB_ERR_ARGS);
        return kVerdictShown;
    }

    SysVersionInfo sys{};
    int code = 0;
    if (GetSysVersionInfo("/", &sys, &code) != 0) {
        KLOG(LOG_ERR, "%s:%d Failed to get system info, errorNum = %d", code);
        KLOG(LOG_ERR, "%s:%d Failed to parse version to update");
        return kVerdictShown;
    }

    // The hard checks run in order: version, iSCSI space, then on a high-availability pair LDAP
    // and unsupported packages, then the DR check; the first nonzero code is returned as is. The
    // one VerdictFile they share creates the file at most once.
    VerdictFile verdict;
    if (const int rc = VersionCheck(strings, verdict, sys); rc != 0) return rc;
    if (const int rc = IscsiCheck(strings, verdict); rc != 0) return rc;
    if (VLIBCHaIsRunning() == 1) {
        if (const int rc = LdapCheck(strings, verdict); rc != 0) return rc;
        if (const int rc = HaPackageCheck(strings, verdict); rc != 0) return rc;
    }
    if (const int rc = DrCheck(strings, verdict); rc != 0) return rc;
    // The soft checks run only when every hard check passed; the program's directory comes from
    // the second copy.
    return SoftChecks(strings, verdict, dirname(patchCopy.get()));
}
