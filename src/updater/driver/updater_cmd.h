// The one place shell command lines are built. The system's fixed formats stay
// readable ("/bin/cp -f %s %s"), and every value is quoted for the shell, so
// blanks, quotes, ';', '$(...)' and newlines in a path or file name are data,
// never commands.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

// 'it'"'"'s' form: single quotes around the value, each quote closed, escaped
// and reopened.
std::string QuoteForShell(std::string_view value);

namespace cmd_detail {
inline std::string Render(std::string_view text) { return QuoteForShell(text); }
inline std::string Render(const char* text) { return QuoteForShell(text != nullptr ? text : ""); }
inline std::string Render(const std::string& text) { return QuoteForShell(text); }
template <std::integral T>
std::string Render(T number) {
    return std::to_string(number);
}
std::string Substitute(std::string_view format, const std::string* values, std::size_t count);
}  // namespace cmd_detail

// Fills each "%s" or "%d" of `format` with the next argument: texts quoted,
// numbers as decimal. "%%" is a literal percent sign.
template <typename... Args>
std::string Cmd(std::string_view format, const Args&... args) {
    const std::string values[] = {cmd_detail::Render(args)..., std::string()};
    return cmd_detail::Substitute(format, values, sizeof...(Args));
}
