#pragma once
// What the Nesk tests share: a controller with one channel whose COM number
// leads to the simulated receiver's pseudo-terminal, its events recorded as
// text lines (the receiver tests' sink, with the Zelk message arguments, the
// object messages and the raw records), and the event builders.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receivers/nesk/QoNeskManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/RxTestSupport.h"
#include "tests/sim/receivers/SimNeskReceiver.h"

namespace nesktest {

using Lines = std::vector<std::string>;
inline const qorsim::NeskBytes kAck{0x06};

// 2026-02-03 04:05:06 local.
inline constexpr double kFixedNow = 46056.0 + (4 * 3600 + 5 * 60 + 6) / 86400.0;

// Besides the sink's lines:
//   "ZM <uid> <code> <arg1> <arg2> <status> <guard> <sender>"
//   "OM <channel> <account> <receiver>/<line>/<level> <mode>:<code>:<arg1>:<arg2>"
//   "Raw <channel> <account> <level> <text>"
inline void Hook(rxtest::RecordingSink& sink, TQoNeskController& c) {
    sink.Attach(static_cast<TRxLinkEventSource&>(c));
    sink.Attach(static_cast<TZelkEventSource&>(c));
    c.OnZelkObjectMsg = [&sink](TQoObject* s, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t st,
                                const TZelkStatusExt&, bool g) {
        sink.Add("ZM " + rxtest::Hex32(uid) + " " + std::to_string(m.Code) + " " + std::to_string(m.Arg1) + " " +
                 std::to_string(m.Arg2) + " " + std::to_string(st) + " " + (g ? "1" : "0") + " " +
                 rxtest::SenderName(s));
    };
    c.OnObjectMsg = [&sink](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t rn, std::uint8_t ln,
                            std::uint8_t rl, const TQoTarvoEventMsg& m) {
        sink.Add("OM " + std::to_string(ch) + " " + std::to_string(a) + " " + std::to_string(rn) + "/" +
                 std::to_string(ln) + "/" + std::to_string(rl) + " " + std::to_string(m.Mode) + ":" +
                 std::to_string(m.Code) + ":" + std::to_string(m.Arg1) + ":" + std::to_string(m.Arg2));
    };
    c.OnRawMsg = [&sink](TQoObject*, std::uint8_t ch, std::uint16_t a, std::uint8_t rl, const std::string& t) {
        sink.Add("Raw " + std::to_string(ch) + " " + std::to_string(a) + " " + std::to_string(rl) + " " + t);
    };
}

struct Rig {
    qorsim::NeskReceiverSim Sim;
    rxtest::RecordingSink Log;
    std::unique_ptr<TQoNeskController> Controller = std::make_unique<TQoNeskController>();
    TQoNeskChannel* Channel = nullptr;

    explicit Rig(std::uint8_t id = 1, unsigned intervalMs = kNeskActivityInterval) {
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, Sim.SlavePath());
        Channel = Controller->AddChannel(id, static_cast<std::uint8_t>(com), u"receiver");
        Channel->SetActivityTimerInterval(intervalMs);
        Hook(Log, *Controller);
    }
    // The controller (and its channels) go before the simulator.
    ~Rig() { Controller.reset(); }

    bool Open() {
        Channel->SetActive(true);
        return Channel->Active();
    }
    // Sends a record and waits for its reply.
    qorsim::NeskBytes Exchange(const std::string& record) {
        Sim.Send(record);
        return Sim.ReadReply();
    }
    std::size_t EventCount() const { return Log.Lines().size(); }
};

template <class Pred>
bool WaitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An event record of account 1234 (unless given), receiver 2, line 3, level 44.
inline qorsim::NeskEvent Ev(char q, int code, int group = 1, int zone = 3, int account = 1234) {
    qorsim::NeskEvent e;
    e.Account = account;
    e.Qualifier = q;
    e.Code = code;
    e.Group = group;
    e.Zone = zone;
    e.Receiver = 2;
    e.Line = 3;
    e.Level = 44;
    return e;
}

}  // namespace nesktest
