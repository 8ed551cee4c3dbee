// Finding the one device on a channel (a hub first, then a panel or a power
// supply) over a pseudo-terminal, and the channel's rules for adding and
// removing devices with the real driver classes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/QoManager.h"
#include "core/QoMasterCode.h"
#include "tests/core/ChannelTestDevices.h"
#include "tests/core/HubTestSupport.h"

using namespace hubtest;

namespace {

// Which model the simulated line carries. Nothing leaves only the silent listeners, so neither
// probe gets an answer.
enum class Attached { Hub, Pelna, Vistor, Power, Nothing };

// The hub model carries a power supply behind it. Detection must report the hub's ID, not the ID
// of what is attached to it.
std::shared_ptr<qorsim::DeviceModel> ModelFor(Attached what) {
    switch (what) {
        case Attached::Hub: {
            qorsim::HubState hub;
            hub.ID = kHubID;
            auto model = std::make_shared<qorsim::HubDeviceModel>(hub);
            // What sits behind a hub does not answer the probe itself.
            qorsim::PowerState power;
            power.ID = kPowerID;
            model->Attach(std::make_shared<qorsim::PowerModel>(power));
            return model;
        }
        case Attached::Pelna: return std::make_shared<qorsim::PelnaModel>(kPelnaID);
        case Attached::Vistor: return std::make_shared<qorsim::VistorModel>(kVistorID);
        case Attached::Power: {
            qorsim::PowerState power;
            power.ID = kPowerID;
            return std::make_shared<qorsim::PowerModel>(power);
        }
        case Attached::Nothing: break;
    }
    return nullptr;
}

}  // namespace

// Detection probes in the hub frame first and stops at one request when a hub answers; otherwise
// it probes once more in the direct frame. In every case it leaves the channel closed and empty,
// with hub mode set by what it found.
TEST(QoDetect, FindsTheOneDeviceHubFirst) {
    struct Case {
        const char* Name;
        Attached What;
        bool Found;
        std::uint32_t ID;
        bool HubMode;
        std::size_t Probes;  // requests on the line: the hub probe, then the panel probe
    };
    const Case cases[] = {
        {"a hub", Attached::Hub, true, kHubID, true, 1},
        {"a Pelna panel", Attached::Pelna, true, kPelnaID, false, 2},
        {"a Vistor panel", Attached::Vistor, true, kVistorID, false, 2},
        {"a power supply", Attached::Power, true, kPowerID, false, 2},
        {"nothing", Attached::Nothing, false, 0, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Makes AddDevice build the real driver classes for each family.
        UseRealFamilies();
        qorsim::LinkSim sim;
        if (auto model = ModelFor(c.What)) sim.Add(model);
        // Silent listeners in both frames, so the line records every probe.
        for (auto mode : {qorsim::LinkMode::Hub, qorsim::LinkMode::Direct})
            sim.Add(std::make_shared<qorsim::FunctionModel>(0x7F000000, mode, nullptr));
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, sim.SlavePath());
        devtest::RecordingController controller;
        auto* channel = controller.Add(
            std::make_unique<TQoSerialChannel>(&controller, 1, static_cast<std::uint8_t>(com), u""));
        // Whatever was there before goes.
        channel->SetHubMode(true);
        ASSERT_NE(channel->AddDevice(0x40000077, u"", nullptr), nullptr);

        // Sentinel value. When nothing answers, detection still writes 0, unlike the unopenable
        // port below, which leaves the value as it was.
        std::uint32_t id = 0x12345678;
        EXPECT_EQ(channel->DetectSingleDeviceID(id), c.Found);
        EXPECT_EQ(id, c.ID);
        EXPECT_EQ(channel->HubMode(), c.HubMode);
        EXPECT_FALSE(channel->Connected());
        EXPECT_EQ(channel->DeviceCount(), 0);

        // Both probes ask "who is there" at address 0: first in the hub's
        // frame, then in the direct one.
        const auto requests = sim.Requests();
        ASSERT_EQ(requests.size(), c.Probes);
        EXPECT_EQ(requests[0].Mode, qorsim::LinkMode::Hub);
        if (c.Probes > 1) {
            EXPECT_EQ(requests[1].Mode, qorsim::LinkMode::Direct);
        }
        for (const auto& r : requests) {
            EXPECT_EQ(r.Address, 0u);
            EXPECT_EQ(r.Data, Bytes{1});
        }
        if (!c.Found) continue;

        // Then the program connects to what it found.
        TQoDevice* device = channel->AddDevice(id, u"", nullptr);
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(channel->Open(false));
        EXPECT_EQ(channel->Baud(), c.HubMode ? TQoSerialChannel::kHubBaud : TQoSerialChannel::kDirectBaud);
        EXPECT_TRUE(device->IsDeviceConnected());
        // A status read through the chosen driver class confirms that the simulator and that
        // driver understand each other.
        if (auto* hub = dynamic_cast<TQoHub*>(device)) {
            EXPECT_TRUE(hub->ReadStatus());
        }
        if (auto* power = dynamic_cast<TQoAmpora*>(device)) {
            EXPECT_TRUE(power->ReadStatus());
        }
        if (auto* panel = dynamic_cast<TQoControlDevice*>(device)) {
            EXPECT_STREQ(panel->ClassName(), c.What == Attached::Pelna ? "TQoPelna" : "TQoVistor");
            EXPECT_TRUE(panel->ReadStatus());
        }
        channel->Close();
    }
}

TEST(QoDetect, APortThatCannotOpenFindsNothing) {
    UseRealFamilies();
    const unsigned com = linktest::NextCom();
    // The port is bound to a path that cannot open. Detection fails before any probe, leaving the
    // ID, the connection and the device list unchanged.
    qorsim::BindCom(com, "/nonexistent/qor-detect-port");
    TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    std::uint32_t id = 0x12345678;
    EXPECT_FALSE(channel.DetectSingleDeviceID(id));
    EXPECT_EQ(id, 0x12345678u);
    EXPECT_FALSE(channel.Connected());
    EXPECT_EQ(channel.DeviceCount(), 0);
}

TEST(QoChannelDevices, AddDeviceModeAndDuplicateRules) {
    UseRealFamilies();
    enum Kind { None, Hub, Panel, Power };
    struct Step {
        std::uint32_t ID;
        Kind Made;
        bool HubModeAfter;
    };
    struct Case {
        const char* Name;
        bool StartInHubMode;
        std::vector<Step> Steps;
    };
    // Hubs never share a channel with panels or power supplies. A first device on an empty channel
    // sets hub mode from its kind, even when no class exists for its family and nothing is
    // created. Refused steps leave hub mode and the count unchanged.
    const Case cases[] = {
        {"a hub onto a channel with a panel is refused and changes nothing",
         false,
         {{kPelnaID, Panel, false}, {kHubID, None, false}}},
        {"a panel onto an empty channel in hub mode switches hub mode off", true, {{kVistorID, Panel, false}}},
        {"a hub onto an empty channel switches hub mode on; more hubs may follow",
         false,
         {{kHubID, Hub, true}, {0x40000032, Hub, true}}},
        {"a panel or power supply onto a channel of hubs is refused",
         false,
         {{kHubID, Hub, true}, {kPelnaID, None, true}, {kPowerID, None, true}}},
        {"a hub onto a channel with a power supply is refused",
         false,
         {{kPowerID, Power, false}, {kHubID, None, false}}},
        {"a duplicate ID is refused", false, {{kPelnaID, Panel, false}, {kPelnaID, None, false}}},
        {"a family without a class creates nothing, yet switches hub mode off", true, {{0x22000001, None, false}}},
        {"panels and power supplies share a direct channel",
         false,
         {{kPelnaID, Panel, false}, {kVistorID, Panel, false}, {kPowerID, Power, false}}},
    };
    // Each case starts from a fresh channel. count follows the devices actually created, so
    // DeviceCount is checked after every step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TQoSerialChannel ch(nullptr, 1, 1, u"");
        ch.SetHubMode(c.StartInHubMode);
        std::uint16_t count = 0;
        for (const auto& s : c.Steps) {
            SCOPED_TRACE(devtest::Hex(s.ID));
            TQoDevice* d = ch.AddDevice(s.ID, u"", nullptr);
            switch (s.Made) {
                case None: EXPECT_EQ(d, nullptr); break;
                case Hub: EXPECT_NE(dynamic_cast<TQoHub*>(d), nullptr); break;
                case Panel:
                    ASSERT_NE(d, nullptr);
                    // The panel class follows the ID's family: TQoPelna for the Pelna family,
                    // TQoVistor otherwise.
                    EXPECT_STREQ(d->ClassName(), DeviceFamily(s.ID) == kFamilyPelna ? "TQoPelna" : "TQoVistor");
                    break;
                case Power: EXPECT_NE(dynamic_cast<TQoAmpora*>(d), nullptr); break;
            }
            if (d != nullptr) {
                ++count;
                EXPECT_EQ(d->ID(), s.ID);
                EXPECT_EQ(d->Owner(), &ch);
            }
            EXPECT_EQ(ch.HubMode(), s.HubModeAfter);
            EXPECT_EQ(ch.DeviceCount(), count);
        }
    }
}

TEST(QoChannelDevices, MasterCodesAndIDsAcrossTheController) {
    UseRealFamilies();
    TQoController controller(nullptr);
    TQoChannel* one = controller.AddChannel(1, std::uint8_t{1}, u"");
    TQoChannel* two = controller.AddChannel(2, std::uint8_t{2}, u"");

    // A master code passed to AddDevice is kept. Without one, hubs and panels take their kinds'
    // defaults from QoMasterCodeDefaults.
    const TQoKey code = qorsim::CodeKey("55");
    auto* hub = dynamic_cast<TQoHub*>(one->AddDevice(kHubID, u"", &code));
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub->MasterCode(), code);
    auto* other = dynamic_cast<TQoHub*>(one->AddDevice(0x40000032, u"", nullptr));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->MasterCode(), QoMasterCodeDefaults().Hub);
    auto* panel = dynamic_cast<TQoBaseDevice*>(two->AddDevice(kPelnaID, u"", nullptr));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->MasterCode(), QoMasterCodeDefaults().Panel);
    ASSERT_NE(hub->AddDevice(kVistorID, u"", nullptr), nullptr);

    // The controller knows every device of every channel and hub.
    EXPECT_EQ(two->AddDevice(kVistorID, u"", nullptr), nullptr);  // behind a hub of channel 1
    EXPECT_EQ(hub->AddDevice(kPelnaID, u"", nullptr), nullptr);   // straight on channel 2
    EXPECT_EQ(two->AddDevice(kHubID, u"", nullptr), nullptr);
    EXPECT_NE(two->AddDevice(kPowerID, u"", nullptr), nullptr);
    EXPECT_EQ(two->DeviceCount(), 2);
    EXPECT_EQ(hub->DeviceCount(), 1);
}

TEST(QoChannelDevices, RemovingADeviceFromAPolledChannelReportsItsLeaving) {
    UseRealFamilies();
    // Nothing answers on the line: polling runs but reports nothing; the
    // channel raises the leaving events itself.
    qorsim::LinkSim sim;
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    devtest::RecordingController controller;
    auto* channel = controller.Add(
        std::make_unique<TQoSerialChannel>(&controller, 1, static_cast<std::uint8_t>(com), u""));
    auto* hub = dynamic_cast<TQoHub*>(channel->AddDevice(kHubID, u"", nullptr));
    auto* quiet = dynamic_cast<TQoHub*>(channel->AddDevice(0x40000032, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(quiet, nullptr);
    for (std::uint32_t id : {kPelnaID, kVistorID, kPowerID}) ASSERT_NE(hub->AddDevice(id, u"", nullptr), nullptr);
    // Only the two tagged devices behind the hub, the Pelna and the power supply, produce leaving
    // events; the untagged Vistor produces none.
    hub->GetDeviceByID(kPelnaID)->SetTag(1);
    hub->GetDeviceByID(kPowerID)->SetTag(2);
    hub->SetTag(3);  // the hub's own Tag does not matter
    ASSERT_NE(quiet->AddDevice(0x10000099, u"", nullptr), nullptr);

    // Closed: nothing is reported.
    channel->RemoveDeviceByID(0x40000032);
    EXPECT_TRUE(controller.Events.empty());

    ASSERT_TRUE(channel->Open(true));
    // Open(true) starts the polling scan. Removing the hub while the scan runs raises one event
    // for each tagged device behind it.
    ASSERT_TRUE(channel->ScanInProgress());
    channel->RemoveDevice(hub);
    EXPECT_EQ(controller.Events, (std::vector<std::string>{"device- 60000043", "device- 10000041"}));
    EXPECT_EQ(channel->DeviceCount(), 0);
    channel->Close();

    // A device straight on the channel reports itself, when tagged.
    controller.Events.clear();
    // The channel is empty again, so hub mode can be turned off and devices placed directly on it.
    // The untagged Pelna's removal reports nothing, and the tagged power supply's removal reports
    // once.
    channel->SetHubMode(false);
    auto* power = channel->AddDevice(kPowerID, u"", nullptr);
    ASSERT_NE(channel->AddDevice(kPelnaID, u"", nullptr), nullptr);
    power->SetTag(9);
    ASSERT_TRUE(channel->Open(true));
    channel->RemoveDeviceByID(kPelnaID);
    channel->RemoveDeviceByID(kPowerID);
    EXPECT_EQ(controller.Events, std::vector<std::string>{"device- 60000043"});
    channel->Close();
    // Closing stops the scan.
    EXPECT_FALSE(channel->ScanInProgress());
}
