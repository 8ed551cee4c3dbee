// A hub's program read changes the devices behind it while another thread
// walks them under the channel lock the way the polling thread does (looks a
// device up and polls it through the hub): no device is used after it is
// freed, and the walk never sees a half-changed list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/core/HubTestSupport.h"

using namespace hubtest;

namespace {
// A ceiling that only ends a hung test.
constexpr auto kCeiling = std::chrono::seconds(30);
}  // namespace

TEST(HubChildrenStress, ChildTableSyncNeverOverlapsThePollingWalk) {
    HubRig rig;
    qorsim::PowerState powerState;
    powerState.ID = kPowerID;
    powerState.Status = 0x01;
    rig.Behind(std::make_shared<qorsim::PowerModel>(powerState));
    const std::vector<std::uint32_t> tables[] = {
        {kPelnaID, kPowerID, kVistorID},
        {kVistorID},
        {kPowerID, 0x10000051, 0x10000052, 0x60000053},
        {},
    };
    std::atomic<bool> stop{false};
    std::atomic<long> walked{0};
    std::atomic<long> walks{0};
    std::atomic<long> polled{0};

    std::thread walker([&] {
        while (!stop) {
            {
                TQoChannelLock lock(*rig.Channel);
                for (std::uint16_t i = rig.Hub->DeviceCount(); i-- > 0;) {
                    TQoDevice* device = rig.Hub->GetDeviceByIndex(i);
                    ASSERT_NE(device, nullptr);
                    EXPECT_EQ(device->Owner(), rig.Hub);
                    const std::uint8_t family = device->Family();
                    EXPECT_TRUE(family == kFamilyPelna || family == kFamilyVistor || family == kFamilyPower);
                    device->SetSMOnline(!device->SMOnline());
                    if (auto* power = dynamic_cast<TQoAmpora*>(device); power && power->ID() == kPowerID) {
                        if (power->ReadStatus()) ++polled;
                        (void)power->ZelkStatusExt();
                    }
                    ++walked;
                }
            }
            ++walks;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    for (int round = 0; round < 8; ++round) {
        const auto& table = tables[round % 4];
        rig.WithModel([&](qorsim::HubDeviceModel& m) { m.SetChildTable(table); });
        TQoMemoryStream s;
        ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
        EXPECT_EQ(rig.ChildIDs(), table);
        // Let the walk have its turn between the program reads: two whole
        // walks, so one began after this read.
        const long seen = walks.load();
        const auto deadline = std::chrono::steady_clock::now() + kCeiling;
        while (walks.load() < seen + 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (walks.load() < seen + 2) {
            ADD_FAILURE() << "the walk had no turn after program read " << round;
            break;
        }
    }
    stop = true;
    walker.join();
    EXPECT_GT(walked.load(), 0);
    EXPECT_GT(polled.load(), 0);
}
