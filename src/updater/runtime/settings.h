// Run settings of one updater process: set at start and by the options, read
// by the update sequence and the side modes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

// A text setting with a fixed capacity. Longer values are cut to the capacity
// on purpose: the appliance's tools rely on these limits.
template <std::size_t Capacity>
class FixedText {
public:
    FixedText() = default;
    explicit FixedText(std::string_view text) { assign(text); }

    void assign(std::string_view text) {
        len_ = std::min(text.size(), Capacity);
        std::copy_n(text.data(), len_, buf_.data());
        buf_[len_] = '\0';
    }
    void clear() { assign({}); }

    const char* c_str() const { return buf_.data(); }
    std::string_view view() const { return {buf_.data(), len_}; }
    bool empty() const { return len_ == 0; }
    static constexpr std::size_t capacity() { return Capacity; }

private:
    std::array<char, Capacity + 1> buf_{};
    std::size_t len_ = 0;
};

struct RunSettings {
    FixedText<31> volumePath{"/volume1"};
    FixedText<255> patchDir;  // absolute name of the working directory, once entered
    FixedText<7> language{"enu"};
    FixedText<1023> programPath;
    bool groupUpdate = false;
    bool smallUpdate = false;
    bool networkInstall = false;
    bool emmcBoot = false;
};

// The settings of this process's run, for the operations whose system
// signature takes none; everything else gets them passed in.
RunSettings& UPDTSettings();

// Per-run choices read from the command line and handed to the update sequence.
struct RunFlags {
    bool keepRecoveryCopy = false;   // -i
    bool forceDecompress = false;    // -x
    bool finalLetterS = false;       // -s
    bool checkVersionOnDisk = false; // -d
    bool checkRecoverPatch = false;  // -a
    FixedText<31> recoverRoot;       // -a argument
    bool fullVolumeCheck = false;    // -p
    bool preHook = false;            // -k pre
    bool postHook = false;           // -k post
};
