// A receiver that stops reading the PC's replies leaves the channel's comm
// thread stuck in a reply. A switch-off or a removal of that channel joins
// the thread all the same, whoever makes it: the host's thread, the host
// holding the receiver lock, or a handler of another channel (which holds
// that lock); the call returns and the port is free.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SerialPort.h"
#include "receivers/nesk/QoNeskManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/receivers/nesk/NeskTestSupport.h"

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

// Channel 1 on the receiver that stops reading, channel 2 on one that goes
// on normally.
struct StallRig {
    Journal J;
    std::unique_ptr<TQoNeskController> Ctl = std::make_unique<TQoNeskController>();
    NeskReceiverSim Stalled;
    NeskReceiverSim Other;
    unsigned StalledCom = linktest::NextCom();
    unsigned OtherCom = linktest::NextCom();

    StallRig() {
        BindCom(StalledCom, Stalled.SlavePath());
        BindCom(OtherCom, Other.SlavePath());
        Ctl->AddChannel(1, static_cast<std::uint8_t>(StalledCom), u"stalled");
        Ctl->AddChannel(2, static_cast<std::uint8_t>(OtherCom), u"other");
        Ctl->OnBSConnected = [this](TQoObject*, std::uint8_t ch) { J.Add("BC " + std::to_string(ch)); };
    }
    ~StallRig() {
        Ctl.reset();
        ::unsetenv(("QOR_COM" + std::to_string(StalledCom)).c_str());
        ::unsetenv(("QOR_COM" + std::to_string(OtherCom)).c_str());
    }

    bool PortFree() const { return qor::platform::OpenReceiverPort(StalledCom, kNeskBaudRate) != nullptr; }
};

}  // namespace

TEST(NeskReplyStall, AChannelStuckInAReplyIsSwitchedOffOrRemovedAtOnceByAnyCaller) {
    for (const Act act : {Act::SwitchOff, Act::RemoveChannel}) {
        for (const Caller caller : {Caller::HostThread, Caller::HostHoldingTheLock, Caller::HandlerOfAnotherChannel}) {
            SCOPED_TRACE(std::string(ActName(act)) + " from " + CallerName(caller));
            StallRig r;
            r.Ctl->GetChannelByID(1)->SetActive(true);
            r.Ctl->GetChannelByID(2)->SetActive(true);
            ASSERT_TRUE(r.Ctl->GetChannelByID(1)->Active());
            ASSERT_TRUE(r.Ctl->GetChannelByID(2)->Active());
            // The line works, then the receiver stops reading.
            r.Stalled.Send(NeskHeartbeat());
            ASSERT_EQ(r.Stalled.ReadReply(), nesktest::kAck);
            ASSERT_TRUE(r.Stalled.StallReplies()) << "the receiver's line never filled";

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
                    r.Other.Send(NeskHeartbeat());
                    ASSERT_TRUE(r.J.WaitActed()) << r.J.Text();
                    // The other channel answers its record once the handler is done.
                    EXPECT_EQ(r.Other.ReadReply(), nesktest::kAck);
                    break;
            }

            EXPECT_TRUE(r.PortFree()) << "the stalled channel's port is still held";
            if (act == Act::SwitchOff) EXPECT_FALSE(r.Ctl->GetChannelByID(1)->Active());
            else EXPECT_EQ(r.Ctl->GetChannelByID(1), nullptr);
            // The other channel goes on.
            ASSERT_TRUE(r.Ctl->GetChannelByID(2)->Active());
            r.Other.Send(NeskHeartbeat());
            EXPECT_EQ(r.Other.ReadReply(), nesktest::kAck);
        }
    }
}
