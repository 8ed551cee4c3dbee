// qosim: runs one simulated device on a pseudo-terminal, so the programs can be
// tried without hardware.
#include <cstdio>
#include <cstring>

#include "BootLoaderSim.h"

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "bootloader") == 0) return RunBootLoaderSim(argc - 1, argv + 1);
    std::fputs("Usage: qosim bootloader [options]\n", stderr);
    return 2;
}
