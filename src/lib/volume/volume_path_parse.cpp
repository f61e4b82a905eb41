// The appliance's volume path scheme: /volume<n>, /volumeX<n>, USB and eSATA
// shares under /volumeUSB<n> and /volumeSATA<n>, GlusterFS under /volumeGluster<n>.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/volume/volume.h"

KEST_LOG_TAG("volume_path_parse");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool StartsWith(const char* s, std::string_view prefix) { return strncmp(s, prefix.data(), prefix.size()) == 0; }

// Reads the unsigned decimal number at the start of `s` into *value (0 when
// `s` does not start with a digit); *end is the first character after it.
// False when the number does not fit an int.
bool LeadingNumber(const char* s, int* value, const char** end) {
    long long v = 0;
    while (IsDigit(*s)) {
        v = v * 10 + (*s - '0');
        if (v > INT_MAX) return false;
        ++s;
    }
    *value = static_cast<int>(v);
    *end = s;
    return true;
}

// Reads a path the way the "%d" and "%[^/]" conversions of a scan format do,
// one conversion at a time, stopping at the first that does not match. A
// number that does not fit an int, and a path component that would not fit
// the 4096-byte buffer it used to be scanned into, do not match either.
class PathScan {
public:
    explicit PathScan(const char* s) : p_(s) {}

    bool Lit(std::string_view lit) {
        if (!StartsWith(p_, lit)) return false;
        p_ += lit.size();
        return true;
    }

    bool Int(int* out) {
        const char* q = p_;
        while (IsBlank(*q)) ++q;
        const bool negative = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        if (!IsDigit(*q)) return false;
        long long v = 0;
        for (; IsDigit(*q); ++q) {
            v = v * 10 + (*q - '0');
            if (v > static_cast<long long>(INT_MAX) + 1) return false;
        }
        if (negative) v = -v;
        if (v > INT_MAX) return false;
        *out = static_cast<int>(v);
        p_ = q;
        return true;
    }

    bool Component(std::string_view* out) {
        static constexpr size_t kComponentBuffer = 4096;
        const size_t n = strcspn(p_, "/");
        if (n == 0 || n >= kComponentBuffer) return false;
        *out = std::string_view(p_, n);
        p_ += n;
        return true;
    }

private:
    const char* p_;
};

int SetRoot(VolumeRoot* root, int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int SetRoot(VolumeRoot* root, int kind, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(root->path, sizeof(root->path), fmt, ap);
    va_end(ap);
    root->kind = kind;
    return 0;
}

}  // namespace

int VolumePathParse(const char* mountPath, VolumePathInfo* info) {
    if (mountPath == nullptr || info == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    struct Prefix {
        std::string_view text;
        int kind;
        bool digitsOnly;  // up to the end or the first "/"
    };
    static constexpr Prefix kPrefixes[] = {
        {"/volumeX", VOLUME_KIND_X, true},
        {"/volumeUSB", VOLUME_KIND_USB, false},
        {"/volumeSATA", VOLUME_KIND_SATA, false},
        {"/volumeGluster", VOLUME_KIND_GLUSTER, false},
        {"/volume", VOLUME_KIND_INTERNAL, true},
    };
    for (const Prefix& prefix : kPrefixes) {
        if (!StartsWith(mountPath, prefix.text)) continue;
        const char* rest = mountPath + prefix.text.size();
        int number = 0;
        const char* end = rest;
        if (!LeadingNumber(rest, &number, &end) || (prefix.digitsOnly && *end != '\0' && *end != '/')) break;
        info->number = number;
        info->kind = prefix.kind;
        return 1;
    }
    KLOG(LOG_DEBUG, "%s:%d NOT supported volume path: %s", mountPath);
    return 0;
}

int VolumeRootGet(const char* path, VolumeRoot* root) {
    if (path == nullptr || root == nullptr) {
        VLIB_ERR_SET(VLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    int a = 0, b = 0, c = 0;
    std::string_view s;

    if (PathScan p(path); p.Lit("/volume") && p.Int(&a) && p.Lit(".snap_") && p.Int(&b))
        return SetRoot(root, VOLUME_KIND_INTERNAL, "%s%d.snap_%d", "/volume", a, b);
    if (PathScan p(path); p.Lit("/volume") && p.Int(&a))
        return SetRoot(root, VOLUME_KIND_INTERNAL, "%s%d", "/volume", a);
    if (PathScan p(path); p.Lit("/volumeGluster") && p.Int(&a))
        return SetRoot(root, VOLUME_KIND_GLUSTER, "%s%d", "/volumeGluster", a);
    if (PathScan p(path); p.Lit("/volumeX") && p.Int(&a))
        return SetRoot(root, VOLUME_KIND_X, "%s%d", "/volumeX", a);
    if (PathScan p(path); p.Lit("/volumeUSB") && p.Int(&a) && p.Lit("/usbshare") && p.Int(&b) && p.Lit("-") && p.Int(&c))
        return SetRoot(root, VOLUME_KIND_USB, "%s%d/%s%d-%d", "/volumeUSB", a, "usbshare", b, c);
    if (PathScan p(path); p.Lit("/volumeUSB") && p.Int(&a) && p.Lit("/") && p.Component(&s) &&
                          s.starts_with("usbshare")) {
        return SetRoot(root, VOLUME_KIND_USB, "%s%d/%.*s", "/volumeUSB", a, static_cast<int>(s.size()), s.data());
    }
    if (PathScan p(path); p.Lit("/volumeSATA") && p.Int(&a) && p.Lit("/satashare") && p.Int(&b) && p.Lit("-") && p.Int(&c))
        return SetRoot(root, VOLUME_KIND_SATA, "%s%d/%s%d-%d", "/volumeSATA", a, "satashare", b, c);
    if (PathScan p(path); p.Lit("/volumeSATA") && p.Int(&a) && p.Lit("/") && p.Component(&s) && s == "satashare")
        return SetRoot(root, VOLUME_KIND_SATA, "%s%d/%s", "/volumeSATA", a, "satashare");
    if (PathScan p(path); p.Lit("/volumeSATA/satashare") && p.Int(&b) && p.Lit("-") && p.Int(&c))
        return SetRoot(root, VOLUME_KIND_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", b, c);
    if (StartsWith(path, "/volumeSATA/satashare"))
        return SetRoot(root, VOLUME_KIND_SATA, "%s/%s", "/volumeSATA", "satashare");
    return -1;
}
