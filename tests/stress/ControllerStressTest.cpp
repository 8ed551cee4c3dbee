// The polling thread of a hub channel runs while another thread reads the
// hub's program again and again (which adds and removes the devices behind
// the hub), adds and removes devices and zones itself and looks devices up,
// a third reassigns every event handler, and the simulated devices keep
// logging: no device or zone is used after it was freed, no race, no crash.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "tests/core/ScanTestSupport.h"
#include "tests/sim/SimHubDevice.h"

using namespace scantest;

namespace {

// The hub and the four devices the simulated hub serves. The final check accepts only these IDs
// behind the hub.
constexpr std::uint32_t kHubID = 0x40000011;
constexpr std::uint32_t kVistorA = 0x18000012;
constexpr std::uint32_t kVistorB = 0x18000013;
constexpr std::uint32_t kPelnaC = 0x10000014;
constexpr std::uint32_t kPowerD = 0x60000015;

}  // namespace

TEST(ControllerStress, PollingWhileTheTreeAndTheHandlersChange) {
    RegisterQoClasses();
    RegisterDrivers();
    ScopedScanPauses pauses(5, 5);
    qorsim::LinkSim sim;
    qorsim::HubState hubState;
    hubState.ID = kHubID;
    auto hubModel = std::make_shared<qorsim::HubDeviceModel>(hubState);
    auto vistorA = std::make_shared<qorsim::VistorModel>(kVistorA);
    auto vistorB = std::make_shared<qorsim::VistorModel>(kVistorB);
    auto pelnaC = std::make_shared<qorsim::PelnaModel>(kPelnaC);
    qorsim::PowerState powerState;
    powerState.ID = kPowerD;
    auto powerD = std::make_shared<qorsim::PowerModel>(powerState);
    // Only the hub model is added to the simulator; the other four models are attached to it.
    hubModel->Attach(vistorA);
    hubModel->Attach(vistorB);
    hubModel->Attach(pelnaC);
    hubModel->Attach(powerD);
    sim.Add(hubModel);
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());

    TQoManager manager;
    TQoChannel* channel = manager.AddChannel(1, static_cast<std::uint8_t>(com), u"");
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    channel->SetLinkDelay(TQoChannel::kMinLinkTime);
    auto* hub = dynamic_cast<TQoHub*>(channel->AddDevice(kHubID, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    // Only A and B are added up front; the rest come and go with the programs read in the rounds
    // below.
    hub->AddDevice(kVistorA, u"", nullptr);
    hub->AddDevice(kVistorB, u"", nullptr);

    std::atomic<int> events{0};
    std::atomic<bool> done{false};
    // Replaces every handler on each call. Generations 0, 3, 6 and so on clear the log and Zelk
    // object message handlers, so the polling thread sees them go empty and come back. The first
    // call, with 1, installs all of them.
    const auto assignAll = [&](int generation) {
        manager.SetOnHubConnected([&](TQoObject*, std::uint32_t) { ++events; });
        manager.SetOnHubDisconnected([&](TQoObject*, std::uint32_t) { ++events; });
        manager.SetOnDeviceConnected([&](TQoObject*, std::uint32_t, const void*) { ++events; });
        manager.SetOnDeviceDisconnected([&](TQoObject*, std::uint32_t) { ++events; });
        manager.SetOnDeviceStatus([&](TQoObject*, std::uint32_t, const void*) { ++events; });
        if (generation % 3 == 0) {
            manager.SetOnDeviceLogMsg({});
            manager.SetOnZelkObjectMsg({});
        } else {
            manager.SetOnDeviceLogMsg([&](TQoObject*, std::uint32_t, const TQoEventMsg&) { ++events; });
            manager.SetOnZelkObjectMsg([&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t,
                                           const TZelkStatusExt&, bool) { ++events; });
        }
        manager.SetOnZelkObjectConnected(
            [&](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++events; });
        manager.SetOnZelkObjectDisconnected([&](TQoObject*, std::uint32_t) { ++events; });
        manager.SetOnZelkObjectStatus(
            [&](TQoObject*, std::uint32_t, std::uint8_t, const TZelkStatusExt&, bool) { ++events; });
    };
    assignAll(1);
    manager.ActivateQoController();
    // Checked before any thread starts, so failing here leaves no thread unjoined.
    ASSERT_TRUE(channel->ScanInProgress());

    std::thread handlers([&] {
        for (int generation = 0; !done; ++generation) {
            assignAll(generation);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread devices([&] {
        // Models are changed under sim.Lock so a model never changes in the middle of an exchange.
        // A's event code cycles through 17 to 24, and D's status flips between 0x81 and 0x00 every
        // round.
        for (std::uint8_t round = 0; !done; ++round) {
            {
                auto lock = sim.Lock();
                vistorA->AddEvent({0, static_cast<std::uint8_t>(17 + round % 8), 0, 1, {}});
                vistorB->AddEvent({0, 6, 1, static_cast<std::uint8_t>(round % 3), {}});
                pelnaC->AddEvent({0, 21, 2, 0, 0x01});
                powerD->State.Status = static_cast<std::uint8_t>(round % 2 != 0 ? 0x81 : 0x00);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // The user-interface side: programs that change the devices behind the
    // hub, its own adds and removes, zones, lookups. Its rounds go on until
    // a program was read and the polling thread has raised its events among
    // them.
    constexpr int kEventsAmongTheRounds = 10;
    const int eventsBefore = events.load();
    const auto eventsAmongTheRounds = [&] { return events.load() - eventsBefore; };
    int programsRead = 0;
    const coretest::TurnsUntil more(
        6, [&] { return programsRead > 0 && eventsAmongTheRounds() >= kEventsAmongTheRounds; });
    for (int round = 0; more(round); ++round) {
        {
            auto lock = sim.Lock();
            // Even rounds list A, C and D, and odd rounds list B and A. Only A stays in both, so
            // C, D and B drop out and return as the rounds alternate.
            hubModel->SetChildTable(round % 2 == 0 ? std::vector<std::uint32_t>{kVistorA, kPelnaC, kPowerD}
                                                   : std::vector<std::uint32_t>{kVistorB, kVistorA});
        }
        TQoMemoryStream program;
        if (hub->ReadProgram(&program, nullptr)) ++programsRead;
        // The lookup can come back null while A is out of the tree; the panel steps are then
        // skipped.
        if (auto* panel = dynamic_cast<TQoControlDevice*>(manager.GetDeviceByID(kVistorA))) {
            panel->SetExtMode(round % 2 == 0);
            // Zone numbers cycle 1, 2, 3, and removal targets the next one: round 0 adds zone 1
            // and removes zone 2, and zone 1 is removed again in round 2.
            if (TQoSubDevice* zone = panel->AddSubDevice(static_cast<std::uint8_t>(1 + round % 3), u"")) {
                TQoObjectLoopMask loops{};
                loops[0] = 0x03;
                zone->SetLoopMask(loops);
            }
            panel->RemoveSubDeviceByID(static_cast<std::uint8_t>(1 + (round + 1) % 3));
            panel->SetRedirectSubDeviceAlarms(round % 3 == 0);
        }
        // B may already be present, and C is removed every round, though even-round programs put
        // it back. Results are not checked, because the calls only need to run against the
        // changing tree.
        hub->AddDevice(kVistorB, u"", nullptr);
        manager.Controller()->GetDeviceByUID(ZelkCoreUID(kVistorB));
        std::uint8_t status = 0;
        bool guard = false;
        // The status and guard results are ignored; the lookup only has to run while the tree
        // changes.
        manager.Controller()->GetDeviceStatusByUID(ZelkCoreUID(kVistorA) | 1, status, guard);
        hub->RemoveDeviceByID(kPelnaC);
        manager.GetTotalDeviceCount();
    }
    // Read before done is set, so events raised during shutdown are not counted.
    const int raised = eventsAmongTheRounds();
    done = true;
    handlers.join();
    devices.join();
    // Deactivated only after both threads have joined, so nothing else touches the manager while
    // polling stops.
    manager.DeactivateQoController();
    EXPECT_FALSE(channel->ScanInProgress());
    EXPECT_GT(programsRead, 0);
    EXPECT_GE(raised, kEventsAmongTheRounds) << "the polling thread hardly raised anything among the changes";
    // The tree is whole: every device behind the hub is one it may hold.
    for (std::uint16_t i = 0; i < hub->DeviceCount(); ++i) {
        const std::uint32_t id = hub->GetDeviceByIndex(i)->ID();
        EXPECT_TRUE(id == kVistorA || id == kVistorB || id == kPelnaC || id == kPowerD) << std::hex << id;
    }
}
