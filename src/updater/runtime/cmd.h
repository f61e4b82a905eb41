// The one place shell command lines are built. The system's fixed formats stay
// readable ("/bin/cp -f %s %s"), and every value is quoted for the shell, so
// blanks, quotes, ';', '$(...)' and newlines in a path or file name are data,
// never commands.
#pragma once

#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// 'it'"'"'s' form: single quotes around the value, each quote closed, escaped
// and reopened.
std::string QuoteForShell(std::string_view value);

// A shell command line built by Cmd. The runner takes nothing else, so no
// caller can hand it a line that was put together by hand.
class ShellCommand {
public:
    const std::string& str() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    // False when the format's directives and the arguments did not match; the
    // runner refuses such a command instead of running a line with a literal
    // "%s" in it.
    bool valid() const { return valid_; }

    operator const std::string&() const { return text_; }
    friend bool operator==(const ShellCommand& command, std::string_view text) { return command.text_ == text; }
    friend std::ostream& operator<<(std::ostream& out, const ShellCommand& command) { return out << command.text_; }

private:
    ShellCommand(std::string text, bool valid) : text_(std::move(text)), valid_(valid) {}
    friend ShellCommand MakeShellCommand(std::string_view format, const std::string* values, std::size_t count);

    std::string text_;
    bool valid_;
};

namespace cmd_detail {
inline std::string Render(std::string_view text) { return QuoteForShell(text); }
inline std::string Render(const char* text) { return QuoteForShell(text != nullptr ? text : ""); }
inline std::string Render(const std::string& text) { return QuoteForShell(text); }
template <std::integral T>
std::string Render(T number) {
    return std::to_string(number);
}
}  // namespace cmd_detail

// Fills the format's directives with `count` rendered values. A mismatch
// between directives and values is a programming fault: it aborts in debug
// builds and gives an invalid command (logged) otherwise.
ShellCommand MakeShellCommand(std::string_view format, const std::string* values, std::size_t count);

// Fills each "%s" or "%d" of `format` with the next argument: texts quoted,
// numbers as decimal. "%%" is a literal percent sign.
template <typename... Args>
ShellCommand Cmd(std::string_view format, const Args&... args) {
    const std::string values[] = {cmd_detail::Render(args)..., std::string()};
    return MakeShellCommand(format, values, sizeof...(Args));
}
