// A base station that stops reading its replies leaves the serial channel's
// comm thread stuck in a reply. A switch-off or a removal of that channel
// joins the thread all the same, whoever makes it: the host's thread, the
// host holding the receiver lock, or a handler of another channel (which
// holds that lock); the call returns and the port is free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/SerialPort.h"
#include "platform/UdpSocket.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/sim/receivers/SimTarvoStation.h"

using namespace rxhost;
using namespace qorsim;

namespace {

// Who ends the stalled channel.
enum class Caller { HostThread, HostHoldingTheLock, HandlerOfAnotherChannel };

const char* CallerName(Caller c) {
    switch (c) {
        case Caller::HostThread: return "the host's thread";
        case Caller::HostHoldingTheLock: return "the host holding the receiver lock";
        case Caller::HandlerOfAnotherChannel: return "a handler of another channel";
    }
    return "?";
}

// Channel 1 on the serial station that stops reading, channel 2 on a UDP
// station that goes on normally.
struct StallRig {
    Journal J;
    std::unique_ptr<TQoTarvoController> Ctl = std::make_unique<TQoTarvoController>();
    TarvoSerialStation Serial;
    TarvoUdpStation Net;
    unsigned Com = linktest::NextCom();
    std::uint16_t NetPort = rxtest::FreeUdpPort();

    StallRig() {
        BindCom(Com, Serial.SlavePath());
        Ctl->AddChannel(1, static_cast<std::uint8_t>(Com), u"stalled");
        Ctl->AddChannel(2, NetPort, 0, u"other");
        Net.Target(qor::platform::kLoopbackIPv4, NetPort);
        Ctl->OnBSConnected = [this](TQoObject*, std::uint8_t ch) { J.Add("BC " + std::to_string(ch)); };
    }
    ~StallRig() {
        Ctl.reset();
        ::unsetenv(("QOR_COM" + std::to_string(Com)).c_str());
    }

    bool PortFree() const { return qor::platform::OpenReceiverPort(Com, 9600) != nullptr; }
};

}  // namespace

TEST(TarvoReplyStall, AChannelStuckInAReplyIsSwitchedOffOrRemovedAtOnceByAnyCaller) {
    for (const Act act : {Act::SwitchOff, Act::RemoveChannel}) {
        for (const Caller caller : {Caller::HostThread, Caller::HostHoldingTheLock, Caller::HandlerOfAnotherChannel}) {
            SCOPED_TRACE(std::string(ActName(act)) + " from " + CallerName(caller));
            StallRig r;
            r.Ctl->GetChannelByID(1)->SetActive(true);
            r.Ctl->GetChannelByID(2)->SetActive(true);
            ASSERT_TRUE(r.Ctl->GetChannelByID(1)->Active());
            ASSERT_TRUE(r.Ctl->GetChannelByID(2)->Active());
            // The line works, then the station stops reading.
            r.Serial.Send(TarvoBaseStation(0, 1));
            ASSERT_EQ(r.Serial.ReadReply(), "OK\r\n");
            ASSERT_TRUE(r.Serial.StallReplies()) << "the station's line never filled";

            const auto end = [&r, act] {
                if (act == Act::SwitchOff) r.Ctl->GetChannelByID(1)->SetActive(false);
                else r.Ctl->RemoveChannelByID(1);
            };
            switch (caller) {
                case Caller::HostThread: RunOnHostThread(end); break;
                case Caller::HostHoldingTheLock:
                    RunOnHostThread([&] {
                        std::lock_guard guard(RxTreeLock());
                        end();
                    });
                    break;
                case Caller::HandlerOfAnotherChannel:
                    r.J.Arm("BC 2", end);
                    r.Net.Send(1, 0, TarvoBaseStation(0, 1));
                    ASSERT_TRUE(r.J.WaitActed()) << r.J.Text();
                    // The other channel answers its message once the handler is done.
                    EXPECT_EQ(r.Net.ReadAck(), std::optional<std::uint16_t>(1));
                    break;
            }

            EXPECT_TRUE(r.PortFree()) << "the stalled channel's port is still held";
            if (act == Act::SwitchOff) EXPECT_FALSE(r.Ctl->GetChannelByID(1)->Active());
            else EXPECT_EQ(r.Ctl->GetChannelByID(1), nullptr);
            // The other channel goes on.
            ASSERT_TRUE(r.Ctl->GetChannelByID(2)->Active());
            r.Net.Send(2, 0, TarvoBaseStation(0, 1));
            EXPECT_EQ(r.Net.ReadAck(), std::optional<std::uint16_t>(2));
        }
    }
}
