/*
 * Builds shell command text: Cmd renders each argument first (quoted text or decimal number), then
 * Substitute splices them into the format in order.
 */
#include "updater/driver/updater_cmd.h"

std::string QuoteForShell(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace cmd_detail {
std::string Substitute(std::string_view format, const std::string* values, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A trailing '%', or one followed by any other character, is copied as it stands.
        if (c == '%' && i + 1 < format.size()) {
            const char directive = format[i + 1];
            if (directive == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Once the values run out, later directives stay literal: "%s %s" with the one value
            // 'a' gives "'a' %s".
            if ((directive == 's' || directive == 'd') && next < count) {
                out += values[next++];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}
}  // namespace cmd_detail
