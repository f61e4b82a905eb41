// Prints, in hexadecimal on two lines, the processor signature (identification
// leaf 1, EAX, least significant byte first) and the brand string of leaves
// 0x80000002..4 up to its first NUL. Shares no code with the program tested.
#include <cpuid.h>

#include <cstdio>
#include <cstring>

int main() {
    unsigned regs[4] = {};
    __cpuid(1, regs[0], regs[1], regs[2], regs[3]);
    unsigned char signature[4];
    memcpy(signature, &regs[0], sizeof signature);
    for (unsigned char b : signature) printf("%02x", b);
    printf("\n");

    char brand[49] = {};
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
        __cpuid(0x80000002u + leaf, regs[0], regs[1], regs[2], regs[3]);
        memcpy(brand + 16 * leaf, regs, 16);
    }
    for (size_t i = 0; i < strlen(brand); ++i) printf("%02x", static_cast<unsigned char>(brand[i]));
    printf("\n");
    return 0;
}
