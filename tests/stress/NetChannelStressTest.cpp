// Several threads on one UDP channel: exchanges of two threads never mix,
// and closing and reopening the socket under them, with polling running,
// never hands a thread another exchange's reply. Each thread goes on until
// it has had replies among many reopenings, however the threads are
// scheduled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/core/ChannelTestDevices.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimUdp.h"

using namespace linktest;

TEST(NetChannelStress, TransactionsSerialiseWhileTheSocketIsReopened) {
    TestDeviceSide side;
    UdpLink link;
    // Answers command c with c and the 20 bytes c+1, c+2, ...
    link.Sim.Add(std::make_shared<qorsim::FunctionModel>(0x10000001, qorsim::LinkMode::Direct,
                                                         [](const Bytes& req) -> std::optional<Bytes> {
                                                             Bytes r(21);
                                                             for (std::size_t i = 0; i < r.size(); ++i)
                                                                 r[i] = static_cast<std::uint8_t>(req[0] + i);
                                                             return r;
                                                         }));
    link.Channel.SetLinkTimeout(25);
    ASSERT_NE(link.Channel.AddDevice(0x10000001, u"", nullptr), nullptr);
    ASSERT_TRUE(link.Channel.Open(true));

    // Each thread goes on past its forty exchanges until it has had this
    // many replies and the socket was reopened this often.
    constexpr int kGood = 10, kReopened = 20;
    std::atomic<int> wrong{0};
    std::atomic<int> good{0};
    std::atomic<int> reopened{0};
    const auto worker = [&](std::uint8_t command) {
        int mine = 0;
        const coretest::TurnsUntil more(40, [&] { return mine >= kGood && reopened >= kReopened; });
        for (int i = 0; more(i); ++i) {
            TQoChannelLock transaction(link.Channel);
            std::uint8_t buf[31] = {command};
            std::uint16_t len = 1;
            // Failures are expected while the socket is closed; a success
            // must carry this request's own reply.
            if (!link.Channel.DoDataExchange(0x10000001, len, buf, 31, 2, 0)) continue;
            ++good;
            ++mine;
            if (len != 21) ++wrong;
            for (std::uint16_t k = 0; k < len; ++k)
                if (buf[k] != static_cast<std::uint8_t>(command + k)) ++wrong;
        }
    };
    std::atomic<bool> stop{false};
    std::thread reopen([&] {
        while (!stop) {
            link.Channel.Close();
            link.Channel.Open(true);
            ++reopened;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::thread a(worker, 10), b(worker, 100);
    a.join();
    b.join();
    stop = true;
    reopen.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GE(good, 2 * kGood);
    EXPECT_GE(reopened, kReopened);
    link.Channel.Close();
    EXPECT_FALSE(link.Channel.ScanInProgress());
}
