// qosim kind "hub": a hub with panels and power supplies behind it, listed
// in its program's child table.
#include <sstream>

#include "core/QoCommon.h"
#include "tests/sim/SimHubDevice.h"
#include "tests/sim/SimKinds.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimPower.h"
#include "tests/sim/SimTransport.h"
#include "tests/sim/SimVistor.h"

namespace qorsim {

namespace {

// "0x10000001,0x60000002": the devices behind the hub, in table order.
bool ParseDevices(const std::string& text, std::vector<std::uint32_t>& ids, std::string& error) {
    std::stringstream list(text);
    std::string item;
    // Each item is run through SimArgs as a "--device" option, so it follows the same decimal or
    // 0x-hex rules as every other number; an empty list gives no devices.
    while (std::getline(list, item, ',')) {
        SimArgs one;
        std::uint32_t id = 0;
        std::string ignored;
        // The message from Number is replaced with one that names --devices.
        if (!one.Parse({"--device", item}, ignored) || !one.Number("device", 0, 0xFFFFFFFF, id, error)) {
            error = "--devices: not an ID: " + item;
            return false;
        }
        const std::uint8_t family = DeviceFamily(id);
        // Only Pelna and Vistor panels and power supplies may sit behind the hub.
        if (family != kFamilyPelna && family != kFamilyVistor && family != kFamilyPower) {
            error = "--devices: not a panel or power supply ID: " + item;
            return false;
        }
        for (std::uint32_t other : ids)
            if (other == id) {
                error = "--devices: listed twice: " + item;
                return false;
            }
        ids.push_back(id);
    }
    // The count is checked only once the whole list is read, against the child table's 32 slots.
    if (ids.size() > 32) {
        error = "--devices: a hub takes at most 32 devices";
        return false;
    }
    return true;
}

std::unique_ptr<SimRunner> StartHub(const SimArgs& args, std::string& error) {
    if (!OnlyOptions(args, {"id", "upgrade", "code", "devices", kTransportOption}, error)) return nullptr;
    std::uint32_t id = 0, upgrade = 0;
    // The ID must still have the hub family byte checked next, because the range alone admits any
    // value from 0x40000001 up.
    if (!args.Number("id", 0x40000001, 0xFFFFFFFF, id, error) || !args.Number("upgrade", 1, 255, upgrade, error))
        return nullptr;
    if (DeviceFamily(id) != kFamilyHub) {
        error = "--id: not a hub ID (family 0x40)";
        return nullptr;
    }
    TQoKey code{};
    if (!CodeOption(args, "1234", code, error)) return nullptr;
    std::vector<std::uint32_t> devices;
    if (!ParseDevices(args.Text("devices", "0x10000001,0x60000001"), devices, error)) return nullptr;

    // The transport is opened before any model is built; if it fails, its message is returned in
    // error.
    auto sim = StartTransport(args, error);
    if (!sim) return nullptr;

    // The clocks start at the PC's time and run.
    HubState hubState;
    hubState.ID = id;
    hubState.Upgrade = static_cast<std::uint8_t>(upgrade);
    HubDeviceState state;
    state.MasterCode = code;
    state.StartClockNow();
    // The sample log is placed relative to this time: records 2 hours, 1 hour and 1 minute back,
    // from sources 0, 1 and 2 with codes 1, 2 and 3.
    const std::uint32_t now = state.DeviceTime;
    // A few records to read: the hub started, a device joined, a device was lost.
    state.Log = {{0, now - 7200, 1, 0, 0, {}}, {1, now - 3600, 2, 1, 0, {}}, {2, now - 60, 3, 2, 0, {}}};
    auto hub = std::make_shared<HubDeviceModel>(std::move(hubState), std::move(state));
    // The child table and the attach order both follow the --devices order, so table slot i and
    // attached device i are the same device.
    hub->SetChildTable(devices);
    for (std::uint32_t device : devices) {
        // A power supply takes only its ID; a panel is built by family and gets its own running
        // clock.
        if (DeviceFamily(device) == kFamilyPower) {
            PowerState power;
            power.ID = device;
            hub->Attach(std::make_shared<PowerModel>(power));
        } else {
            std::shared_ptr<PanelModel> panel;
            if (DeviceFamily(device) == kFamilyPelna) panel = std::make_shared<PelnaModel>(device);
            else panel = std::make_shared<VistorModel>(device);
            panel->State.StartClockNow();
            hub->Attach(panel);
        }
    }
    // Only the hub goes on the line; the devices behind it are reached through its forwarding.
    sim->Add(hub);
    return sim;
}

}  // namespace

SimKind HubKind() {
    return {"hub",
            "[--id N] [--upgrade N] [--code DIGITS] [--devices ID,ID,...] [--udp [ADDR:PORT]]  a hub with panels "
            "and power supplies behind it (default 0x10000001,0x60000001)",
            &StartHub};
}

}  // namespace qorsim
