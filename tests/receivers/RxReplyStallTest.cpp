// A station or receiver that stops reading the PC's replies leaves the
// channel's comm thread stuck in a reply. A switch-off or a removal of that
// channel joins the thread all the same, whoever makes it: the host's
// thread, the host holding the receiver lock, or a handler of another
// channel (which holds that lock); the call returns, the port is free and
// the other channel goes on. One table over the families with a serial
// reply (Tarvo, Nesk).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/UdpSocket.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/receivers/nesk/NeskTestSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimTarvoStation.h"

using namespace rxhost;
using namespace qorsim;

namespace {

// Channel 1 on the line that stops reading, channel 2 on one that goes on
// normally; what a family adds is its controller and simulators.
class StallRig {
public:
    virtual ~StallRig() = default;
    Journal J;

    virtual TQoRxController& Ctl() = 0;
    // The line works, then its far end stops reading (false when it never
    // filled).
    virtual bool Stall() = 0;
    // One message on channel 2, and whether it was answered.
    virtual void SendOther() = 0;
    virtual bool OtherAnswered() = 0;
    virtual bool PortFree() const = 0;

protected:
    void Watch(TRxLinkEventSource& events) {
        events.OnBSConnected = [this](TQoObject*, std::uint8_t ch) { J.Add("BC " + std::to_string(ch)); };
    }
};

// Tarvo: a serial station that stops reading, a UDP station beside it.
class TarvoStallRig : public StallRig {
public:
    TarvoStallRig() {
        BindCom(FCom, FSerial.SlavePath());
        FCtl->AddChannel(1, static_cast<std::uint8_t>(FCom), u"stalled");
        FCtl->AddChannel(2, FNetPort, 0, u"other");
        FNet.Target(qor::platform::kLoopbackIPv4, FNetPort);
        Watch(*FCtl);
    }
    ~TarvoStallRig() override {
        FCtl.reset();
        ::unsetenv(("QOR_COM" + std::to_string(FCom)).c_str());
    }
    TQoRxController& Ctl() override { return *FCtl; }
    bool Stall() override {
        FSerial.Send(TarvoBaseStation(0, 1));
        return FSerial.ReadReply() == "OK\r\n" && FSerial.StallReplies();
    }
    void SendOther() override { FNet.Send(++FNextID, 0, TarvoBaseStation(0, 1)); }
    bool OtherAnswered() override { return FNet.ReadAck() == std::optional<std::uint16_t>(FNextID); }
    bool PortFree() const override { return qor::platform::OpenReceiverPort(FCom, 9600) != nullptr; }

private:
    std::unique_ptr<TQoTarvoController> FCtl = std::make_unique<TQoTarvoController>();
    TarvoSerialStation FSerial;
    TarvoUdpStation FNet;
    unsigned FCom = linktest::NextCom();
    std::uint16_t FNetPort = TestPort();
    std::uint16_t FNextID = 0;
};

// Nesk: a receiver that stops reading, another beside it.
class NeskStallRig : public StallRig {
public:
    NeskStallRig() {
        BindCom(FStalledCom, FStalled.SlavePath());
        BindCom(FOtherCom, FOther.SlavePath());
        FCtl->AddChannel(1, static_cast<std::uint8_t>(FStalledCom), u"stalled");
        FCtl->AddChannel(2, static_cast<std::uint8_t>(FOtherCom), u"other");
        Watch(*FCtl);
    }
    ~NeskStallRig() override {
        FCtl.reset();
        ::unsetenv(("QOR_COM" + std::to_string(FStalledCom)).c_str());
        ::unsetenv(("QOR_COM" + std::to_string(FOtherCom)).c_str());
    }
    TQoRxController& Ctl() override { return *FCtl; }
    bool Stall() override {
        FStalled.Send(NeskHeartbeat());
        return FStalled.ReadReply() == nesktest::kAck && FStalled.StallReplies();
    }
    void SendOther() override { FOther.Send(NeskHeartbeat()); }
    bool OtherAnswered() override { return FOther.ReadReply() == nesktest::kAck; }
    bool PortFree() const override { return qor::platform::OpenReceiverPort(FStalledCom, kNeskBaudRate) != nullptr; }

private:
    std::unique_ptr<TQoNeskController> FCtl = std::make_unique<TQoNeskController>();
    NeskReceiverSim FStalled;
    NeskReceiverSim FOther;
    unsigned FStalledCom = linktest::NextCom();
    unsigned FOtherCom = linktest::NextCom();
};

struct StallFamily {
    const char* Name;
    std::function<std::unique_ptr<StallRig>()> Make;
};

const std::vector<StallFamily>& Families() {
    static const std::vector<StallFamily> families = {
        {"Tarvo serial", [] { return std::make_unique<TarvoStallRig>(); }},
        {"Nesk", [] { return std::make_unique<NeskStallRig>(); }},
    };
    return families;
}

}  // namespace

TEST(RxReplyStall, AChannelStuckInAReplyIsSwitchedOffOrRemovedAtOnceByAnyCaller) {
    for (const StallFamily& family : Families()) {
        for (const Act act : {Act::SwitchOff, Act::RemoveChannel}) {
            for (const Caller caller :
                 {Caller::HostThread, Caller::HostHoldingTheLock, Caller::HandlerOfAnotherChannel}) {
                SCOPED_TRACE(std::string(family.Name) + ", " + ActName(act) + " from " + CallerName(caller));
                const auto r = family.Make();
                TQoRxController& ctl = r->Ctl();
                ctl.GetChannelByID(1)->SetActive(true);
                ctl.GetChannelByID(2)->SetActive(true);
                ASSERT_TRUE(ctl.GetChannelByID(1)->Active());
                ASSERT_TRUE(ctl.GetChannelByID(2)->Active());
                ASSERT_TRUE(r->Stall()) << "the stalled line never filled";

                const auto end = [&ctl, act] {
                    if (act == Act::SwitchOff) ctl.GetChannelByID(1)->SetActive(false);
                    else ctl.RemoveChannelByID(1);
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
                        r->J.Arm("BC 2", end);
                        r->SendOther();
                        ASSERT_TRUE(r->J.WaitActed()) << r->J.Text();
                        // The other channel answers its message once the handler is done.
                        EXPECT_TRUE(r->OtherAnswered());
                        break;
                }

                EXPECT_TRUE(r->PortFree()) << "the stalled channel's port is still held";
                if (act == Act::SwitchOff) EXPECT_FALSE(ctl.GetChannelByID(1)->Active());
                else EXPECT_EQ(ctl.GetChannelByID(1), nullptr);
                // The other channel goes on.
                ASSERT_TRUE(ctl.GetChannelByID(2)->Active());
                r->SendOther();
                EXPECT_TRUE(r->OtherAnswered());
            }
        }
    }
}
