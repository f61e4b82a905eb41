/*
 * Builds shell command lines from a format and values. QuoteForShell wraps a value in single
 * quotes. MakeShellCommand copies the format, replacing each %s or %d with the next value, already
 * rendered, and %% with one percent sign.
 */
#include "updater/runtime/cmd.h"

#include <cassert>

#include "lib/errors/errors.h"

KEST_LOG_TAG("updater");

std::string QuoteForShell(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '\'';
    for (char c : value) {
        if (c == '\'') {
            // A quote inside the value closes the quoted run, adds the quote inside double quotes
            // and reopens the run: it's becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

ShellCommand MakeShellCommand(std::string_view format, const std::string* values, std::size_t count) {
    std::string out;
    std::size_t next = 0;
    bool valid = true;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A trailing '%', or a '%' before any other character, is copied as it stands.
        if (c == '%' && i + 1 < format.size()) {
            const char directive = format[i + 1];
            if (directive == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (directive == 's' || directive == 'd') {
                if (next < count) {
                    out += values[next++];
                } else {
                    valid = false;
                }
                ++i;
                continue;
            }
        }
        out += c;
    }
    // Too few values are caught in the loop; too many here: "%s" with two values leaves next at 1.
    if (next != count) valid = false;
    if (!valid) {
        KLOG(LOG_ERR, "%s:%d command format [%.*s] does not take %d arguments", static_cast<int>(format.size()),
             format.data(), static_cast<int>(count));
        assert(!"command format and arguments do not match");
    }
    // An invalid command keeps the bare format as its text, never a half-filled line.
    return ShellCommand(valid ? std::move(out) : std::string(format), valid);
}
