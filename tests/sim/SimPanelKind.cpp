// qosim kind "panel": one control panel, straight on the line or behind a hub.
#include "tests/sim/SimHub.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimPanel.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

namespace {

std::unique_ptr<SimRunner> StartPanel(const SimArgs& args, std::string& error) {
    if (!OnlyOptions(args, {"id", "upgrade", "code", "hub", "hub-id"}, error)) return nullptr;
    PanelState state;
    std::uint32_t id = 0, upgrade = 0, hubID = 0;
    if (!args.Number("id", 0x18000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 4, 255, upgrade, error) ||
        !args.Number("hub-id", 0x40000001, 0xFFFFFFFF, hubID, error))
        return nullptr;
    if (!CodeOption(args, "1", state.MasterCode, error)) return nullptr;
    state.ID = id;
    state.Upgrade = static_cast<std::uint8_t>(upgrade);
    // The panel's clock starts at the PC's time and runs.
    state.StartClockNow();

    auto sim = StartTransport(args, error);
    if (!sim) return nullptr;
    AddStraightOrBehindHub(*sim, std::make_shared<PanelModel>(std::move(state)), args.Has("hub"), hubID);
    return sim;
}

}  // namespace

SimKind PanelKind() {
    return {"panel",
            "[--id N] [--upgrade N] [--code DIGITS] [--hub] [--hub-id N]  a control panel, or one behind a hub",
            &StartPanel};
}

}  // namespace qorsim
