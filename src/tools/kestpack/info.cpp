// kestpack info: what a package is and what it updates, as text or JSON
// (schema: src/tools/kestpack-info.schema.json).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "lib/file/file.h"
#include "tools/kestpack/kestpack.h"
#include "tools/kestpack/package.h"

namespace kestpack {
namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // The six escape characters plus the terminator fit in 8 bytes.
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// One staged input. bytes is its size in the package and content its unpacked size; content stays
// equal to bytes when neither rule in Describe applies.
struct Item {
    std::string name;
    int64_t bytes = 0;    // in the package
    int64_t content = 0;  // unpacked (xz content, a folder's files), or the bytes
};

struct Info {
    std::map<std::string, std::string> version;  // VERSION keys as read
    std::vector<std::string> bootImages;
    bool factory = false;
    std::string grubVersion;
    bool bios = false;
    // Stays true unless the package carries a noflashupdate marker.
    bool flash = true;
    std::vector<Item> staging;
};

Info Describe(const std::string& dir) {
    Info info;
    for (const VersionKey& key : kVersionKeys) {
        const KeyValue value = ReadVersionKey(dir + "/" + kVersion, key);
        // Keys that are absent or too long are left out of the map, so they print as empty text or
        // as JSON null.
        if (value.present && !value.tooLong) info.version[key.key] = value.text;
    }
    // lstat means a symbolic link counts as present for the marker files, while boot images must
    // also be regular files.
    auto present = [&](const std::string& name, struct stat* st) { return lstat((dir + "/" + name).c_str(), st) == 0; };
    struct stat st {};
    for (const ImageRow& row : kImages) {
        if (present(row.file, &st) && S_ISREG(st.st_mode)) info.bootImages.emplace_back(row.file);
    }
    info.factory = present("KestBootLoader.conf", &st);
    char grub[64] = {};
    // The GRUB version is kept only when the helper returns more than zero; otherwise it stays
    // empty and prints as "?" or null.
    if (VLIBCFileGetKeyValue((dir + "/GRUB_VER").c_str(), "GRUB_VERSION", grub, sizeof grub, 0) > 0) info.grubVersion = grub;
    info.bios = present("bios.ROM", &st);
    info.flash = !present("noflashupdate", &st);
    for (const char* name : {kRootArchive, kPackagesDir, kIndexDb, kHdPackImage, kFirmwareTool}) {
        if (!present(name, &st)) continue;
        Item item{name, st.st_size, st.st_size};
        if (S_ISDIR(st.st_mode)) {
            // A folder's bytes and unpacked size are both the total of its files. A file's
            // unpacked size replaces its byte count only when XzContentSize yields one.
            item.bytes = item.content = TreeBytes(dir + "/" + name);
        } else if (const std::optional<int64_t> content = XzContentSize(dir + "/" + name)) {
            item.content = *content;
        }
        info.staging.push_back(item);
    }
    return info;
}

std::string Value(const Info& info, const char* key) {
    const auto found = info.version.find(key);
    // A missing key gives an empty string rather than an error.
    return found == info.version.end() ? "" : found->second;
}

void PrintText(const Info& info) {
    printf("model: %s\n", Value(info, "unique").c_str());
    printf("version: %s (%s.%s)\n", Value(info, "productversion").c_str(), Value(info, "majorversion").c_str(),
           Value(info, "minorversion").c_str());
    printf("build: %s, phase %s\n", Value(info, "buildnumber").c_str(), Value(info, "buildphase").c_str());
    std::string images;
    for (const std::string& image : info.bootImages) images += (images.empty() ? "" : " ") + image;
    printf("boot images: %s%s\n", images.c_str(), info.flash ? "" : " (not flashed: noflashupdate)");
    printf("factory partition: %s\n",
           info.factory ? ("KestBootLoader.conf, GRUB " + (info.grubVersion.empty() ? "?" : info.grubVersion)).c_str()
                        : "no");
    printf("BIOS: %s\n", info.bios ? "bios.ROM" : "no");
    for (const Item& item : info.staging) {
        printf("staged: %s, %lld bytes, %lld unpacked\n", item.name.c_str(), static_cast<long long>(item.bytes),
               static_cast<long long>(item.content));
    }
    for (const char* key : {"extractsize", "packageextractsize", "indexdbextractsize", "kesthdpackimgextractsize"}) {
        printf("declared %s: %s KiB\n", key, Value(info, key).c_str());
    }
}

void PrintJson(const Info& info) {
    std::string out = "{\n  \"version\": {";
    bool first = true;
    // std::map iterates in key order, so the version object's keys come out sorted.
    for (const auto& [key, value] : info.version) {
        out += (first ? "\n    " : ",\n    ") + JsonString(key) + ": " + JsonString(value);
        first = false;
    }
    out += "\n  },\n  \"model\": " + JsonString(Value(info, "unique"));
    out += ",\n  \"productVersion\": " + JsonString(Value(info, "productversion"));
    const std::optional<int64_t> build = ParseDecimal(Value(info, "buildnumber"));
    // build is a number only when buildnumber parses as decimal; otherwise it is null.
    out += ",\n  \"build\": " + (build ? std::to_string(*build) : std::string("null"));
    out += ",\n  \"bootImages\": [";
    for (std::size_t i = 0; i < info.bootImages.size(); ++i) out += (i ? ", " : "") + JsonString(info.bootImages[i]);
    out += std::string("],\n  \"flash\": ") + (info.flash ? "true" : "false");
    out += std::string(",\n  \"factory\": ") + (info.factory ? "true" : "false");
    out += ",\n  \"grubVersion\": " + (info.grubVersion.empty() ? std::string("null") : JsonString(info.grubVersion));
    out += std::string(",\n  \"bios\": ") + (info.bios ? "true" : "false");
    out += ",\n  \"staging\": [";
    for (std::size_t i = 0; i < info.staging.size(); ++i) {
        const Item& item = info.staging[i];
        out += std::string(i ? "," : "") + "\n    {\"name\": " + JsonString(item.name) +
               ", \"bytes\": " + std::to_string(item.bytes) + ", \"unpackedBytes\": " + std::to_string(item.content) + "}";
    }
    // An empty staging list closes as "[]" on the same line; otherwise the bracket goes on its own
    // line.
    out += info.staging.empty() ? "],\n  \"declaredKiB\": {" : "\n  ],\n  \"declaredKiB\": {";
    first = true;
    for (const char* key : {"extractsize", "packageextractsize", "indexdbextractsize", "kesthdpackimgextractsize"}) {
        const std::optional<int64_t> number = ParseDecimal(Value(info, key));
        out += std::string(first ? "\n    " : ",\n    ") + JsonString(key) + ": " +
               (number ? std::to_string(*number) : std::string("null"));
        first = false;
    }
    out += "\n  }\n}\n";
    fputs(out.c_str(), stdout);
}

}  // namespace

int InfoCommand(int argc, char** argv) {
    bool json = false;
    const char* dir = PackageFolderArgument(argc, argv, "json", "usage: kestpack info [--json] PACKAGE_DIR", &json);
    if (dir == nullptr) return 2;
    const Info info = Describe(dir);
    if (json) {
        PrintJson(info);
    } else {
        PrintText(info);
    }
    // Exits 1 when buffered output cannot be flushed, so a write failure is not hidden behind exit
    // 0.
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kestpack
