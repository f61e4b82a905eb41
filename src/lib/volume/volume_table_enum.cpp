// The storage layer's volume table: one volume a line, six blank-separated
// fields (device, mount point, status, task, location, container).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/file/file.h"
#include "lib/volume/volume.h"

// Reads the volume table file and turns each well-formed line into a VolumeTableRow. The device
// and mount paths are cut to 127 characters, status and task are reduced to two states each, the
// location word becomes a bit and the container word becomes a kind. VolumeTableEnum passes each
// row to an optional filter callback, which keeps it, drops it, keeps it and stops, or abandons
// the whole enumeration. Kept rows are linked into a list that the caller frees with
// VolumeTableRowsFree.
KEST_LOG_TAG("volume_table_enum");

namespace {

constexpr int kFieldCount = 6;
// Runs of blanks, tabs and newlines count as one separator, so a trailing newline does not add a
// field.
constexpr std::string_view kFieldDelims = " \t\n";

// Splits `line` into its non-empty fields; false unless there are exactly six.
bool SplitFields(std::string_view line, std::string_view (&fields)[kFieldCount]) {
    int n = 0;
    size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(kFieldDelims, pos);
        if (pos == std::string_view::npos) break;
        size_t end = line.find_first_of(kFieldDelims, pos);
        if (end == std::string_view::npos) end = line.size();
        // A seventh field fails at once: "a b c d e f g" is rejected here, while "a b c" is
        // rejected by the final count.
        if (n == kFieldCount) return false;
        fields[n++] = line.substr(pos, end - pos);
        pos = end;
    }
    return n == kFieldCount;
}

void CopyCut(char (&dst)[128], std::string_view src) {
    // 127 characters plus the terminator fill the 128-byte field.
    const size_t n = std::min(src.size(), sizeof(dst) - 1);
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

int LocationFromWord(std::string_view word) {
    if (word == "loc-internal") return VOLUME_LOC_INTERNAL;
    if (word == "loc-eunit") return VOLUME_LOC_EUNIT;
    if (word == "loc-usb") return VOLUME_LOC_USB;
    if (word == "loc-esata") return VOLUME_LOC_ESATA;
    // 0 marks an unknown location word, which VolumeTableRowParse rejects.
    return 0;
}

int ContainerFromWord(std::string_view word) {
    if (word == "cnr-cross") return VOLUME_CNR_CROSS;
    if (word == "cnr-internal") return VOLUME_CNR_INTERNAL;
    if (word == "cnr-eunit") return VOLUME_CNR_EUNIT;
    // Unknown container words are not rejected; they map to the "other" kind.
    return VOLUME_CNR_OTHER;
}

}  // namespace

int VolumeTableRowParse(const char* line, VolumeTableRow* row) {
    if (line == nullptr || row == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view fields[kFieldCount];
    if (!SplitFields(line, fields)) {
        KLOG(LOG_DEBUG, "%s:%d Wrong volume table row format [%s]", line);
        return -1;
    }
    const int location = LocationFromWord(fields[4]);
    // A bad location is the only field value that rejects a line; the status, task and container
    // words fall back to defaults.
    if (location == 0) {
        const std::string word(fields[4]);
        KLOG(LOG_DEBUG, "%s:%d Invalid location [%s] in volumetab column", word.c_str());
        VLIB_ERR_SET(VLIB_ERR_VOLUME_TABLE);
        KLOG(LOG_DEBUG, "%s:%d Fail to parse volume table column from [%s]", line);
        return -1;
    }
    *row = VolumeTableRow{};
    CopyCut(row->devPath, fields[0]);
    CopyCut(row->mountPath, fields[1]);
    // Any status word other than exactly "crashed" counts as normal.
    row->status = fields[2] == "crashed" ? VOLUME_STATUS_CRASHED : VOLUME_STATUS_NORMAL;
    row->task = fields[3] == "building" ? VOLUME_TASK_BUILDING : VOLUME_TASK_NONE;
    row->location = location;
    row->container = ContainerFromWord(fields[5]);
    return 0;
}

int VolumeTableEnum(VolumeTableRow** rows, VolumeTableFilter filter, void* user) {
    if (rows == nullptr) {
        KLOG(LOG_ERR, "%s:%d Bad parameters");
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    *rows = nullptr;
    // A missing table, or one that is not a regular file, gives success with an empty list.
    if (!VLIBCFileIsRegular(kVolumeTablePath)) return 0;

    SzListScope lines(512);
    if (!lines) return -1;
    if (VLIBCFileReadLines(kVolumeTablePath, lines.addr()) != 0) {
        KLOG(LOG_DEBUG, "%s:%d Fail to open [%s]", kVolumeTablePath);
        return -1;
    }

    VolumeTableRow* head = nullptr;
    for (int i = 0; i < lines.count(); ++i) {
        const char* line = lines[i];
        VolumeTableRow parsed;
        // Lines that fail to parse are skipped quietly, and the enumeration goes on.
        if (line == nullptr || VolumeTableRowParse(line, &parsed) != 0) continue;

        auto* row = static_cast<VolumeTableRow*>(calloc(1, sizeof(VolumeTableRow)));
        if (row == nullptr) {
            KLOG(LOG_DEBUG, "%s:%d calloc failed. %m");
            // A failed allocation loses only that row.
            continue;
        }
        *row = parsed;

        // With no filter every row is kept; any answer other than drop or abandon also keeps the
        // row.
        const int answer = filter != nullptr ? filter(row, user) : VOLUME_FILTER_KEEP;
        if (answer == VOLUME_FILTER_DROP) {
            free(row);
            continue;
        }
        // Abandoning frees every row collected so far and leaves *rows null.
        if (answer == VOLUME_FILTER_ABANDON) {
            free(row);
            VolumeTableRowsFree(head);
            return -1;
        }
        // Prepending reverses file order; a row answered with keep-and-stop is kept before the
        // loop ends.
        row->next = head;
        head = row;
        if (answer == VOLUME_FILTER_KEEP_STOP) break;
    }
    *rows = head;
    return 0;
}

void VolumeTableRowsFree(VolumeTableRow* rows) {
    while (rows != nullptr) {
        VolumeTableRow* next = rows->next;
        free(rows);
        rows = next;
    }
}
