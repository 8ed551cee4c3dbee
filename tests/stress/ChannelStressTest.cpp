// Several threads on one serial channel: exchanges of two threads, port
// restarts and device-list changes never interleave inside a transaction,
// and polling starts and stops cleanly while the list changes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/core/ChannelTestDevices.h"
#include "tests/sim/SimLink.h"

using namespace linktest;

TEST(ChannelStress, ConcurrentTransactionsSerialiseOnTheChannelLock) {
    // Every exchange must succeed: the simulator's answers, late on a busy
    // machine, are waited for as long as the floor.
    ScopedLinkPauses pauses;
    TestDeviceSide side;
    qorsim::LinkSim sim;
    // Answers command c with c and the 20 bytes c+1, c+2, ...: an exchange
    // mixed with another's would show in the data.
    sim.Add(std::make_shared<qorsim::FunctionModel>(0x10000001, qorsim::LinkMode::Direct,
                                                    [](const Bytes& req) -> std::optional<Bytes> {
                                                        Bytes r(21);
                                                        for (std::size_t i = 0; i < r.size(); ++i)
                                                            r[i] = static_cast<std::uint8_t>(req[0] + i);
                                                        return r;
                                                    }));
    const unsigned com = NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    TQoSerialChannel channel(nullptr, 1, static_cast<std::uint8_t>(com), u"");
    ASSERT_TRUE(channel.Open(true));

    std::atomic<int> failures{0};
    const auto worker = [&](std::uint8_t command) {
        for (int i = 0; i < 25; ++i) {
            TQoChannelLock transaction(channel);
            std::uint8_t buf[31] = {command};
            std::uint16_t len = 1;
            if (!channel.DoDataExchange(0x10000001, len, buf, 31, 2, 0) || len != 21) {
                ++failures;
                continue;
            }
            for (std::uint16_t k = 0; k < len; ++k)
                if (buf[k] != static_cast<std::uint8_t>(command + k)) ++failures;
        }
    };
    std::atomic<bool> stop{false};
    std::thread restarts([&] {
        while (!stop) {
            channel.PortSilentRestart();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    std::thread devices([&] {
        for (int i = 0; !stop; ++i) {
            channel.AddDevice(0x10000100 + static_cast<std::uint32_t>(i % 8), u"", nullptr);
            channel.RemoveDeviceByID(0x10000100 + static_cast<std::uint32_t>((i + 3) % 8));
            channel.GetDeviceByIndex(static_cast<std::uint16_t>(i % 5));
        }
    });
    std::thread a(worker, 10), b(worker, 100);
    a.join();
    b.join();
    stop = true;
    restarts.join();
    devices.join();
    EXPECT_EQ(failures, 0);
    channel.Close();
    EXPECT_FALSE(channel.ScanInProgress());
}

TEST(ChannelStress, OpenAndCloseWithPollingRepeatedly) {
    TestDeviceSide side;
    qorsim::LinkSim sim;
    const unsigned com = NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    for (int i = 0; i < 20; ++i) {
        auto channel = std::make_unique<TQoSerialChannel>(nullptr, 1, static_cast<std::uint8_t>(com), u"");
        channel->AddDevice(0x10000001, u"", nullptr);
        ASSERT_TRUE(channel->Open(true));
        EXPECT_TRUE(channel->ScanInProgress());
        if (i % 2) {
            channel->Close();
            EXPECT_FALSE(channel->ScanInProgress());
        }
        // odd rounds closed explicitly, even rounds by destruction
    }
}
