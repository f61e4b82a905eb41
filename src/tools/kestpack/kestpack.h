// The three commands of kestpack: make a package, check it, tell what it is.
#pragma once

#include <string>
#include <vector>

namespace kestpack {

// One thing in a package the updater would refuse or get wrong: the file, the
// field of it (a VERSION key, a list line, its mode...) and what is wrong.
struct Problem {
    std::string file;
    std::string field;
    std::string text;
};

struct CheckOptions {
    // Accept an updater that needs the dynamic loader: sanitizer builds cannot
    // link statically, and their packages run only where the build's libraries are.
    bool allowDynamic = false;
};

std::vector<Problem> CheckPackage(const std::string& dir, const CheckOptions& options);

// Prints each problem as one line "FILE: FIELD: TEXT" on standard output.
void PrintProblems(const std::vector<Problem>& problems);

int CheckCommand(int argc, char** argv);
int CreateCommand(int argc, char** argv);
int InfoCommand(int argc, char** argv);

// The command line of a command that reads one package folder and takes one
// flag ("--" `flag`): the folder, or nothing once a line was printed on
// standard error (usage, or no such folder; the command exits 2). `flagSet`
// tells whether the flag was given.
const char* PackageFolderArgument(int argc, char** argv, const char* flag, const char* usage, bool* flagSet);

// A name as it is printed: blanks stay, tabs and line ends are escaped.
std::string Printable(const std::string& name);

}  // namespace kestpack
