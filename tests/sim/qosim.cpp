// qosim: runs one simulated device on a pseudo-terminal and prints the path of
// its slave side, which QOR opens as a COM port:
//
//   qosim identity --id 0x10000001 &      # prints e.g. /dev/pts/7
//   qosim panel --id 0x18000001 --hub &   # a panel behind a hub
//   qosim hub --devices 0x10000001,0x60000001 &   # a hub and the devices behind it
//   QOR_COM1=/dev/pts/7 ./run.sh
//
// With --udp [ADDRESS:PORT] a kind that allows it serves UDP on a loopback
// address instead (default 127.0.0.2:5000) and prints that endpoint.
//
// It runs until interrupted (Ctrl+C) or terminated.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/BootLoaderSim.h"
#include "tests/sim/SimKinds.h"

namespace {

// Every kind qosim knows, one line each.
const qorsim::SimKind kKinds[] = {
    qorsim::IdentityKind(), qorsim::PanelKind(),  qorsim::KeyReaderKind(),
    qorsim::PelnaKind(),    qorsim::VistorKind(), qorsim::HubKind(),
};

void Usage() {
    std::fprintf(stderr, "usage: qosim <kind> [options]\nkinds:\n");
    for (const auto& k : kKinds) std::fprintf(stderr, "  %-12s %s\n", k.Name, k.Usage);
    std::fprintf(stderr, "  %-12s %s\n", "bootloader", "the USB-CDC boot loader (qosim bootloader --help)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        Usage();
        return argc < 2 ? 2 : 0;
    }
    // The boot loader speaks its own protocol and parses its own options.
    if (std::strcmp(argv[1], "bootloader") == 0) return RunBootLoaderSim(argc - 1, argv + 1);
    const qorsim::SimKind* kind = nullptr;
    for (const auto& k : kKinds)
        if (std::strcmp(k.Name, argv[1]) == 0) kind = &k;
    if (kind == nullptr) {
        std::fprintf(stderr, "qosim: unknown kind \"%s\"\n", argv[1]);
        Usage();
        return 2;
    }
    qorsim::SimArgs args;
    std::string error;
    if (!args.Parse(std::vector<std::string>(argv + 2, argv + argc), error)) {
        std::fprintf(stderr, "qosim: %s\n", error.c_str());
        return 2;
    }
    // Block the stop signals before any thread starts, then wait for one.
    const sigset_t stop = qorsim::BlockStopSignals();

    auto runner = kind->Start(args, error);
    if (!runner) {
        std::fprintf(stderr, "qosim %s: %s\n", kind->Name, error.c_str());
        return 1;
    }
    std::printf("%s\n", runner->SlavePath().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    runner.reset();
    return 0;
}
