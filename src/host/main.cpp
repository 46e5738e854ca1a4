#include <cstdio>

int main(int, char**) {
    std::printf("kelvane: main() entered\n");
    std::printf("kelvane: this build cannot boot yet: it needs the guest execution core, "
                "a BIOS image (bios/openbios.bin) and a disc image.\n");
    std::fflush(stdout);
    return 0;
}
