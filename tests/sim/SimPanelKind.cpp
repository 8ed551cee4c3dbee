// qosim kind "panel": one control panel, straight on the line or behind a hub.
#include "core/QoCommon.h"
#include "platform/Clock.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPanel.h"

namespace qorsim {

namespace {

std::unique_ptr<SimRunner> StartPanel(const SimArgs& args, std::string& error) {
    if (const std::string bad = args.Unknown({"id", "upgrade", "code", "hub", "hub-id"}); !bad.empty()) {
        error = "unknown option " + bad;
        return nullptr;
    }
    PanelState state;
    std::uint32_t id = 0, upgrade = 0, hubID = 0;
    if (!args.Number("id", 0x18000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 4, 255, upgrade, error) ||
        !args.Number("hub-id", 0x40000001, 0xFFFFFFFF, hubID, error))
        return nullptr;
    const std::string code = args.Text("code", "1");
    if (code.empty() || code.size() > 7 || code.find_first_not_of("0123456789") != std::string::npos) {
        error = "--code: 1 to 7 decimal digits";
        return nullptr;
    }
    state.ID = id;
    state.Upgrade = static_cast<std::uint8_t>(upgrade);
    state.MasterCode = CodeKey(code.c_str());
    // The panel's clock starts at the PC's time and runs.
    state.DeviceTime = DateTimeToDeviceTime(qor::platform::Now()).value_or(0);
    state.ClockRunning = true;

    auto sim = std::make_unique<LinkSim>();
    if (!sim->Ok()) {
        error = "cannot create a pseudo-terminal";
        return nullptr;
    }
    auto panel = std::make_shared<PanelModel>(std::move(state));
    if (args.Has("hub")) {
        HubState hub;
        hub.ID = hubID;
        auto model = std::make_shared<HubModel>(std::move(hub));
        model->Attach(panel);
        sim->Add(model);
    } else {
        sim->Add(panel);
    }
    return sim;
}

}  // namespace

SimKind PanelKind() {
    return {"panel", "[--id N] [--upgrade N] [--code DIGITS] [--hub] [--hub-id N]  a control panel, or one behind a hub",
            &StartPanel};
}

}  // namespace qorsim
