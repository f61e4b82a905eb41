// Shared by the key-value and section fuzz targets: a private scratch
// directory, whole-file I/O, and a plain second reading of the file grammar
// to hold the library's answers against.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/dev/shm/kest_fuzz.XXXXXX";
        char fallback[] = "/tmp/kest_fuzz.XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) abort();
        dir_ = made;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

inline void WriteFile(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) abort();
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines as the library reads them: each with its "\n", the last maybe without.
inline std::vector<std::string_view> SplitLines(std::string_view content) {
    std::vector<std::string_view> lines;
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const size_t len = end == std::string_view::npos ? content.size() : end + 1;
        lines.push_back(content.substr(0, len));
        content.remove_prefix(len);
    }
    return lines;
}

// What a C-string view of the line sees: everything before the first NUL.
inline std::string_view CText(std::string_view line) { return line.substr(0, line.find('\0')); }

inline std::string_view OracleTrim(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// How a line splits around the '=' that ends its key part.
struct OracleKeyLine {
    bool carries = false;
    size_t keyEnd = 0;     // where the key part ends (its '=' or the text's end)
    bool hasEqual = false;
};

inline OracleKeyLine OracleSplit(std::string_view line, std::string_view key) {
    OracleKeyLine split;
    const std::string_view text = CText(line);
    if (!text.empty() && (text[0] == ';' || text[0] == '#')) return split;
    const size_t start = text.find_first_not_of('=');
    if (start == std::string_view::npos) return split;
    const size_t eq = text.find('=', start);
    split.hasEqual = eq != std::string_view::npos;
    split.keyEnd = split.hasEqual ? eq : text.size();
    split.carries = OracleTrim(text.substr(start, split.keyEnd - start)) == key;
    return split;
}

// The value the reader gives for `key`: the first line that carries the key
// decides; no '=' or an empty value there means none.
inline std::optional<std::string> OracleGet(std::string_view content, std::string_view key) {
    for (std::string_view line : SplitLines(content)) {
        const OracleKeyLine split = OracleSplit(line, key);
        if (!split.carries) continue;
        if (!split.hasEqual) return std::nullopt;
        std::string_view rest = CText(line).substr(split.keyEnd + 1);
        if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
        if (rest.empty()) return std::nullopt;
        return std::string(OracleTrim(rest));
    }
    return std::nullopt;
}
