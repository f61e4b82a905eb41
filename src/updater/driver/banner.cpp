/*
 * Prints the -h text: a banner joined from two fixed texts held as offset integers with the build
 * year between them, then the option list.
 */
#include "updater/driver/banner.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

// Each character is stored as one 32-bit integer, shifted by its text's offset.
template <std::size_t N>
struct Scrambled {
    std::array<uint32_t, N> chars{};
    uint32_t offset = 0;
};

// consteval, so the shifted values are computed at compile time; the terminator is dropped,
// leaving N-1 entries.
template <std::size_t N>
consteval Scrambled<N - 1> Scramble(const char (&text)[N], uint32_t offset) {
    Scrambled<N - 1> out;
    out.offset = offset;
    for (std::size_t i = 0; i + 1 < N; ++i) out.chars[i] = static_cast<unsigned char>(text[i]) + offset;
    return out;
}

template <std::size_t N>
void PutUnscrambled(const Scrambled<N>& text) {
    // Subtracting the same offset restores each character.
    for (uint32_t c : text.chars) putchar(static_cast<int>(c - text.offset));
}

constexpr auto kBannerHead = Scramble("Copyright (c) 2000-", 7);
constexpr auto kBannerTail = Scramble(" Kestrel Systems, All Rights Reserv.", 13);
// Pins the lengths at 19 and 36 characters, terminator excluded.
static_assert(kBannerHead.chars.size() == 19);
static_assert(kBannerTail.chars.size() == 36);

constexpr std::size_t kDateLookedAt = 16;

}  // namespace

void UPDTBannerPrint(const char* buildDate) {
    std::string_view date(buildDate);
    // Only the first 16 characters are used. For a date of the form "Mmm dd yyyy", the part after
    // the last blank is the year.
    date = date.substr(0, std::min(date.size(), kDateLookedAt));
    const auto blank = date.rfind(' ');
    // A date without a blank prints nothing at all.
    if (blank == std::string_view::npos) return;
    const std::string_view year = date.substr(blank + 1);

    PutUnscrambled(kBannerHead);
    fwrite(year.data(), 1, year.size(), stdout);
    PutUnscrambled(kBannerTail);
    putchar('\n');
}

void UPDTUsagePrint() {
    static constexpr const char* kUsage[] = {
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
        " -g: for group update",
        " -v: specify an avaible volume for upgrade task.",
        " -x: decompress hda1.tgz to KestUpgrade.tar, default to mv hda1.tgz to KestUpgrade.tar.gz",
        " -d: specify an upd@ter path and check version of system on disk.",
        " -a: check the recover patch is available or not.",
        " -k: execute pre/post hook",
        " -f: update factory partition.",
        " -b: update bios.",
    };
    for (const char* line : kUsage) puts(line);
}
