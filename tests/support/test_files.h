// File helpers shared by the unit tests, and a private mkdtemp() directory per
// test that is removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes `text` as the whole file, creating missing parent directories.
inline void WriteAll(const std::string& path, const std::string& text) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A private directory under the test's TMPDIR (ctest points it into the build
// tree), so unit tests outside the sandbox never write the machine's /tmp.
inline std::string MakeTestDir(const char* prefix) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTestDir("kest_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string Write(const std::string& name, const std::string& content) const {
        WriteAll(Path(name), content);
        return Path(name);
    }
    std::string Read(const std::string& name) const { return ReadAll(Path(name)); }
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) names.insert(e.path().filename());
        return names;
    }

    std::string dir_;
};
