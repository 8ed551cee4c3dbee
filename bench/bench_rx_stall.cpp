// How long one Tarvo UDP channel's acknowledgements wait while channels of
// other controllers do their slowest work. Every threaded channel of every
// controller shares the one receiver lock, so whatever waits on a line while
// holding it holds up this channel too.
//
// The measured channel (controller 1) has a base station on loopback that
// sends class 1 messages one after another, each waiting for its
// acknowledgement; the delay is send to acknowledgement.
//   (a) idle;
//   (b) while a Sedra channel of controller 2, whose hub has 3 nodes with
//       objects, is called in again and again (each call: the item status of
//       every node, a poll whose records ask a node's item status and every
//       node's), with ExchangeMs 300 and 1000;
//   (c) while a Tarvo serial channel of controller 3, whose station stops
//       reading the replies (its pseudo-terminal fills), is switched off by
//       the host, and by a handler of another channel (controller 3's UDP
//       channel, under the lock).
//
// Reported: worst, p50 and p99 of the delay in each case (and how long the
// switch-off of (c) took). Targets (checked; FAIL printed and exit 1 when
// missed): the delay with call-ins does not grow with the exchange time: the
// worst delay at ExchangeMs 1000 under 100 ms and within 50 ms of the worst
// at 300; a switch-off of a line that takes no bytes holds nobody up: worst
// delay in (c) under 100 ms. Nothing lost. Runs in well under a minute.
//
// Usage: bench_rx_stall [calls per exchange time=2]
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/sim/SimPty.h"
#include "tests/sim/receivers/SimSedraHub.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimTarvoStation.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorsim::TarvoClass1;
using qorsim::TarvoUdpStation;

constexpr int kNodes = 3;
// Longer than any stall the old code could make (nodes × exchange time and
// more), so a stall is measured rather than lost.
constexpr int kAckWaitMs = 15000;
constexpr double kTargetMs = 100;

// COM numbers of this program's pseudo-terminals.
unsigned NextCom() {
    static unsigned next = 200;
    return next++;
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(2);
}

template <class F>
bool WaitFor(F&& done, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct TFigures {
    double WorstMs = 0, P50Ms = 0, P99Ms = 0;
    std::size_t Count = 0;
    int Lost = 0;
};

// The measured channel: a Tarvo UDP channel of its own controller and its
// station, which sends while Measure runs.
class TMeasured {
public:
    TMeasured() {
        FCtl.OnZelkObjectMsg = [this](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t,
                                      const TZelkStatusExt&, bool) { ++FEvents; };  // copies and returns
        TQoTarvoChannel* ch = FCtl.AddChannel(1, std::uint16_t{0}, 0, u"");
        ch->AddObject(0x1234, u"");
        FPort = qorsim::SwitchOnAtTestPort(*static_cast<TQoTarvoNetChannel*>(ch));
        if (FPort == 0) Die("the measured channel did not open");
        FStation.Target(qor::platform::kLoopbackIPv4, FPort);
    }

    // Sends while Load runs (and a little before and after), one message at
    // a time; the delays of that stretch.
    TFigures Measure(const std::function<void()>& Load) {
        std::atomic<bool> run{true};
        std::vector<double> delays;
        int lost = 0;
        std::thread sender([&] {
            while (run) {
                const auto id = static_cast<std::uint16_t>(FNext % 65000 + 1);
                const int packet = static_cast<int>(FNext % 255 + 1);
                ++FNext;
                const auto sent = Clock::now();
                FStation.Send(id, 0, TarvoClass1(0x1234, packet, {FNext % 2 == 0 ? 0x03 : 0x07, 0, 0, 0x01, 0}));
                // Stray acknowledgements of an earlier message are skipped.
                for (;;) {
                    const auto ack = FStation.ReadAck(kAckWaitMs);
                    if (!ack) {
                        ++lost;
                        break;
                    }
                    if (*ack != id) continue;
                    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    break;
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Load();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        run = false;
        sender.join();
        TFigures f;
        f.Lost = lost;
        f.Count = delays.size();
        std::sort(delays.begin(), delays.end());
        if (!delays.empty()) {
            f.WorstMs = delays.back();
            f.P50Ms = delays[delays.size() / 2];
            f.P99Ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
        }
        return f;
    }

private:
    TQoTarvoController FCtl;
    TarvoUdpStation FStation{0x7F000001u + 20};
    std::uint16_t FPort = 0;
    unsigned FNext = 0;
    std::atomic<long> FEvents{0};
};

// ---- (b) Sedra call-ins ------------------------------------------------------

int ItemStatusPackets(const qorsim::SedraHubSim& sim) {
    int n = 0;
    for (const auto& p : sim.Packets()) {
        const auto& d = p.Data;
        if (d.empty() || d[0] != 'K') continue;
        if ((d.size() == 4 && (d[1] & 0x0F) == kSedraCmdGetItemStatus) ||
            (d.size() == 5 && d[2] == kSedraCmdGetItemStatus))
            ++n;
    }
    return n;
}

// Calls of the hub into a Sedra channel of a controller of its own, one after
// another; each ends (switched off by the host) once its item status
// exchanges are done and the poll after them has come.
void CallIns(unsigned exchangeMs, int calls) {
    qorsim::SedraHubSim sim;
    if (!sim.Ok()) Die("no pseudo-terminal for the hub");
    TQoSedraController ctl(nullptr);
    std::atomic<long> events{0};
    ctl.OnSedraMsg = [&](TQoObject*, std::uint8_t, std::uint8_t, std::uint8_t, const TQoSedraEventMsg&) { ++events; };
    ctl.OnZelkObjectMsg = [&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t, const TZelkStatusExt&,
                              bool) { ++events; };
    const unsigned com = NextCom();
    qorsim::BindCom(com, sim.SlavePath());
    TQoSedraChannel* ch = ctl.AddChannel(1, static_cast<std::uint8_t>(com), u"");
    ch->SetPortFactory(sim.PortFactory());
    ch->SetPauses({exchangeMs, 50, 50});
    for (int n = 0; n < kNodes; ++n) {
        TQoSedraNode* node = ch->Hub()->AddNode(static_cast<std::uint8_t>(n + 1), n == 0 ? kSedraLongFormNodeType : 2,
                                                u"");
        node->AddObject(static_cast<std::uint8_t>(16 * (n + 1)), 2, u"");
    }
    for (int c = 0; c < calls; ++c) {
        // The first poll of the call: a class 5 record of node 1 (its item
        // status), then a node record that asks every node's.
        sim.QueueRecords({qorsim::SedraGroupRecord(1, 16, 5, 3, 0x02), qorsim::SedraNodeRecord(1, 0, 0, 6, 3)});
        const int asked = ItemStatusPackets(sim) + kNodes + 1 + kNodes;
        const int polls = sim.Polls();
        ch->SetActive(true);
        if (!ch->Active()) Die("the Sedra channel did not open");
        if (!WaitFor([&] { return ItemStatusPackets(sim) >= asked && sim.Polls() >= polls + 2; }, 60000))
            Die("the Sedra call did not go through");
        ch->SetActive(false);
    }
}

// ---- (c) a serial line that takes no bytes -----------------------------------

// Fills the line from the channel to its station: the station sends lines
// the channel answers ("ERROR") and reads nothing, until the replies stop
// coming (the channel's reply is then stuck in its write).
void Stuff(qorsim::Pty& pty) {
    const std::string lines = [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "X\r\n";
        return s;
    }();
    const std::vector<std::uint8_t> batch(lines.begin(), lines.end());
    int last = -1, same = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && same < 5) {
        pty.Write(batch);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int queued = 0;
        if (ioctl(pty.Master(), FIONREAD, &queued) != 0) Die("FIONREAD");
        same = queued > 0 && queued == last ? same + 1 : 0;
        last = queued;
    }
    if (same < 5) Die("the serial line did not fill");
}

// A Tarvo serial channel of a controller of its own whose line is full,
// switched off by the host or by a handler of the same controller's UDP
// channel; how long that switch-off took.
double StuckSwitchOff(bool byHandler) {
    qorsim::Pty pty;
    if (!pty.Ok()) Die("no pseudo-terminal for the serial station");
    const unsigned com = NextCom();
    qorsim::BindCom(com, pty.SlavePath());
    TQoTarvoController ctl;
    TQoTarvoChannel* serial = ctl.AddChannel(1, static_cast<std::uint8_t>(com), u"");
    serial->SetActive(true);
    if (!serial->Active()) Die("the serial channel did not open");
    std::atomic<bool> armed{false}, done{false};
    std::atomic<double> took{0};
    const auto switchOff = [&] {
        const auto t = Clock::now();
        serial->SetActive(false);
        took = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        done = true;
    };
    ctl.OnObjectMsg = [&](TQoObject*, std::uint8_t, std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t,
                          const TQoTarvoEventMsg&) {
        if (armed.exchange(false)) switchOff();
    };
    TQoTarvoChannel* trigger = ctl.AddChannel(2, std::uint16_t{0}, 0, u"");
    trigger->AddObject(0x4321, u"");
    const std::uint16_t port = qorsim::SwitchOnAtTestPort(*static_cast<TQoTarvoNetChannel*>(trigger));
    if (port == 0) Die("the trigger channel did not open");
    Stuff(pty);
    if (byHandler) {
        TarvoUdpStation station(0x7F000001u + 30);
        station.Target(qor::platform::kLoopbackIPv4, port);
        armed = true;
        station.Send(1, 0, TarvoClass1(0x4321, 1, {0x03, 0, 0, 0x01, 0}));
    } else {
        switchOff();
    }
    if (!WaitFor([&] { return done.load(); }, 30000)) Die("the switch-off did not come");
    return took.load();
}

void Print(const char* what, const TFigures& f) {
    std::printf("%-44s worst %8.1f ms  p50 %6.2f ms  p99 %8.1f ms  (%zu messages, lost %d)\n", what, f.WorstMs, f.P50Ms,
                f.P99Ms, f.Count, f.Lost);
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    TMeasured measured;

    const TFigures idle = measured.Measure([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
    Print("(a) idle", idle);

    const TFigures at300 = measured.Measure([&] { CallIns(300, calls); });
    Print("(b) Sedra call-ins, ExchangeMs 300", at300);
    const TFigures at1000 = measured.Measure([&] { CallIns(1000, calls); });
    Print("(b) Sedra call-ins, ExchangeMs 1000", at1000);

    double hostTook = 0, handlerTook = 0;
    const TFigures byHost = measured.Measure([&] { hostTook = StuckSwitchOff(false); });
    Print("(c) stuck serial line off, by the host", byHost);
    std::printf("    the switch-off took %.1f ms\n", hostTook);
    const TFigures byHandler = measured.Measure([&] { handlerTook = StuckSwitchOff(true); });
    Print("(c) stuck serial line off, by a handler", byHandler);
    std::printf("    the switch-off took %.1f ms\n", handlerTook);

    bool ok = true;
    if (at1000.WorstMs >= kTargetMs) {
        std::printf("FAIL: worst delay with call-ins at ExchangeMs 1000 is %.1f ms (target under %.0f)\n",
                    at1000.WorstMs, kTargetMs);
        ok = false;
    }
    if (at1000.WorstMs > at300.WorstMs + 50) {
        std::printf("FAIL: the worst delay grows with the exchange time (%.1f ms at 300, %.1f ms at 1000)\n",
                    at300.WorstMs, at1000.WorstMs);
        ok = false;
    }
    for (const auto* f : {&byHost, &byHandler})
        if (f->WorstMs >= kTargetMs) {
            std::printf(
                "FAIL: worst delay while a stuck serial line is switched off %s is %.1f ms (target under %.0f)\n",
                f == &byHost ? "by the host" : "by a handler", f->WorstMs, kTargetMs);
            ok = false;
        }
    const int lost = idle.Lost + at300.Lost + at1000.Lost + byHost.Lost + byHandler.Lost;
    if (lost != 0) {
        std::printf("FAIL: %d messages lost\n", lost);
        ok = false;
    }
    return ok ? 0 : 1;
}
