// A panel's zones change (added, removed, extended mode switched, loop sets
// set) while another thread walks them under the channel lock the way the
// controller's event dispatch does, and a third talks to the panel and
// changes its status: no zone is read after it is freed, no field is torn.
// The changes go on until the walk has had many turns among them, however
// the threads are scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/core/DeviceTestSupport.h"

using namespace devtest;

TEST(ZoneStress, ZoneChangesNeverOverlapTheDispatchWalk) {
    PanelRig rig(false);
    TestPanel& panel = *rig.Panel;
    panel.SetSMOnline(true);
    std::atomic<bool> stop{false};
    std::atomic<long> walked{0};
    // Zones the walk must have read among the changes.
    constexpr long kWalked = 1000;
    const coretest::TurnsUntil more(3000, [&] { return walked >= kWalked; });

    std::thread changes([&] {
        for (int i = 0; more(i); ++i) {
            panel.AddSubDevice(static_cast<std::uint8_t>(i % 20 + 1), u"");
            panel.RemoveSubDeviceByID(static_cast<std::uint8_t>((i + 7) % 20 + 1));
            if (i % 5 == 0) panel.SetExtMode(i % 10 == 0);
            if (i % 7 == 0) panel.SetRedirectSubDeviceAlarms(i % 14 == 0);
            if (TQoSubDevice* z = panel.GetSubDeviceByID(static_cast<std::uint8_t>(i % 20 + 1)))
                z->SetLoopMask({static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0});
        }
        stop = true;
    });
    std::thread dispatch([&] {
        while (!stop) {
            TQoChannelLock lock(*rig.Channel);
            for (std::uint8_t i = 0; i < panel.SubDeviceCount(); ++i) {
                const TQoSubDevice* z = panel.GetSubDeviceByIndex(i);
                if (z == nullptr) {
                    ADD_FAILURE() << "zone " << int(i) << " of " << int(panel.SubDeviceCount()) << " is missing";
                    break;
                }
                const std::uint32_t uid = z->UID();
                EXPECT_EQ(uid >> 8, panel.UID() >> 8);
                EXPECT_NE(uid & 0xFF, 0u);
                const std::uint8_t s = z->StatusEx();
                EXPECT_TRUE(s >= 1 && s <= 5);
                (void)z->ZelkStatusExt();
                ++walked;
            }
        }
    });
    std::thread device([&] {
        for (int i = 0; !stop; ++i) {
            std::uint8_t adc = 0;
            panel.ReadADC(1, adc);
            TQoStatusData s{};
            s.ZoneOnGuardMask[0] = static_cast<std::uint8_t>(i);
            s.AlarmLevel1Status.LoopMask[0] = static_cast<std::uint8_t>(i >> 3);
            panel.SetStatusForTest(s);
            panel.SetSMOnline(i % 3 != 0);
            (void)panel.StatusEx();
            (void)panel.ZelkStatusExt();
        }
    });
    changes.join();
    dispatch.join();
    device.join();
    EXPECT_GE(walked.load(), kWalked) << "the walk hardly had a turn among the changes";
    EXPECT_LE(panel.SubDeviceCount(), 20);
}
