// Time to read a panel's whole program from the simulated panel on a
// pseudo-terminal with LinkAttemptDelay 25 ms, for a Pelna panel of each
// image size and a Vistor panel, beside its floor: the number of exchanges
// (the identification, then one per block) times the pause after each plus
// the 11-bit wake wait. Target: within 5 % of the floor.
//
//   bench_panel
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/QoClasses.h"
#include "core/QoLink.h"
#include "core/QoMemoryMap.h"
#include "core/QoPelna.h"
#include "core/QoVistor.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimVistor.h"

namespace {

struct Case {
    const char* Name;
    std::shared_ptr<qorsim::PanelModel> Model;
    std::size_t Blocks;
};

bool Measure(const Case& c, unsigned com) {
    qorsim::LinkSim sim;
    sim.Add(c.Model);
    qorsim::BindCom(com, sim.SlavePath());
    TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    channel.SetLinkAttemptDelay(25);
    auto* panel = dynamic_cast<TQoBaseDevice*>(channel.AddDevice(c.Model->State.ID, u"", nullptr));
    if (panel == nullptr || !channel.Open(false)) {
        std::fprintf(stderr, "cannot open the simulated panel\n");
        return false;
    }
    TQoMemoryStream stream;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = panel->ReadProgram(&stream, nullptr);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    channel.Close();

    const std::size_t exchanges = 1 + c.Blocks;
    const double wake = 11000.0 / channel.kDirectBaud;  // ms
    const double floor = static_cast<double>(exchanges) * (channel.LinkAttemptDelay() + wake);
    const double above = (wall - floor) / floor * 100.0;
    std::printf("%-22s %5zu exchanges  %9.1f ms   floor %9.1f ms   above floor %5.2f %%   %s\n", c.Name, exchanges,
                wall, floor, above, ok ? "" : "READ FAILED");
    return ok && above <= 5.0;
}

}  // namespace

int main() {
    RegisterQoClasses();
    const Case cases[] = {
        {"Pelna 1008 bytes", std::make_shared<qorsim::PelnaModel>(0x10500001, 0x05), PelnaReadBlocks(5, 5).size()},
        {"Pelna 1024 bytes", std::make_shared<qorsim::PelnaModel>(0x10200001, 0x07), PelnaReadBlocks(7, 2).size()},
        {"Pelna 50176 bytes", std::make_shared<qorsim::PelnaModel>(0x10500001, 0x07), PelnaReadBlocks(7, 5).size()},
        {"Vistor 5480 bytes", std::make_shared<qorsim::VistorModel>(0x18000001, 0x06), VistorTransferBlocks(6).size()},
    };
    bool met = true;
    unsigned com = 210;
    for (const Case& c : cases) met = Measure(c, com++) && met;
    std::printf("%s\n", met ? "target met" : "target missed");
    return 0;
}
