// qosim kind "identity": one device that answers identification only.
#include "tests/sim/SimDevice.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

namespace {

std::unique_ptr<SimRunner> StartIdentity(const SimArgs& args, std::string& error) {
    // --hub is a bare switch and takes no value.
    if (!OnlyOptions(args, {"id", "upgrade", "hub", kTransportOption}, error)) return nullptr;
    std::uint32_t id = 0, upgrade = 0;
    // The ID defaults to 0x10000001 and the upgrade to 5; any upgrade up to 255 is allowed.
    if (!args.Number("id", 0x10000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 5, 255, upgrade, error))
        return nullptr;
    auto sim = StartTransport(args, error);
    if (!sim) return nullptr;
    // --hub makes the device expect hub-mode frames rather than direct ones.
    sim->Add(std::make_shared<IdentityModel>(id, static_cast<std::uint8_t>(upgrade),
                                             args.Has("hub") ? LinkMode::Hub : LinkMode::Direct));
    return sim;
}

}  // namespace

SimKind IdentityKind() {
    return {"identity", "[--id N] [--upgrade N] [--hub] [--udp [ADDR:PORT]]  answers identification (command 1) only",
            &StartIdentity};
}

}  // namespace qorsim
