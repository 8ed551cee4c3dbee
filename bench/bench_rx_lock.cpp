// What the one receiver lock costs: Tarvo UDP channels, each with a base
// station on loopback that sends class 1 messages one after another, each
// waiting for its acknowledgement. Three rows: 1 channel; 16 channels under
// one controller; 64 channels over 4 controllers (16 each). Every comm thread
// of every controller parses and raises its events under the same lock.
//
// Reported per row: messages a second over all channels, the round trip of
// one message (send to acknowledgement: p50, p99), and where the lock's time
// goes: turns taken per message, how long a turn holds it, and how long the
// lock stands free at a hand-over (a release while others wait) before the
// next holder has it.
// Targets (checked side by side in one run; FAIL printed and exit 1 when
// missed): 16 channels, and 64 channels over 4 controllers, each carry at
// least as many messages a second as one channel alone; the p99 round trip
// with 16 channels under 5 ms; nothing lost.
//
// Usage: bench_rx_lock [messages per station=2000]
#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/receivers/RxTestAccess.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimTarvoStation.h"

namespace {

using Clock = std::chrono::steady_clock;
using qorsim::TarvoClass1;
using qorsim::TarvoUdpStation;

struct TRun {
    double PerSecond = 0;
    double P50Us = 0;
    double P99Us = 0;
    int Lost = 0;
    double TurnsPerMessage = 0;
    double HeldUs = 0;      // a turn, on average
    double HandoverUs = 0;  // a hand-over, on average
};

TRun Run(int controllers, int perController, int messages) {
    const int channels = controllers * perController;
    std::vector<std::unique_ptr<TQoTarvoController>> ctls;
    std::atomic<long> events{0};
    std::vector<std::uint16_t> ports(channels);
    for (int c = 0; c < controllers; ++c) {
        ctls.push_back(std::make_unique<TQoTarvoController>());
        ctls.back()->OnZelkObjectMsg = [&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t,
                                           const TZelkStatusExt&, bool) { ++events; };  // under the receiver lock
        for (int k = 0; k < perController; ++k) {
            const int i = c * perController + k;
            TQoTarvoChannel* ch = ctls.back()->AddChannel(static_cast<std::uint8_t>(k + 1), std::uint16_t{0}, 0, u"");
            ch->AddObject(0x1234, u"");
            ports[i] = qorsim::SwitchOnAtTestPort(*static_cast<TQoTarvoNetChannel*>(ch));
            if (ports[i] == 0) {
                std::fprintf(stderr, "channel %d of controller %d opened on none of its test ports\n", k + 1, c + 1);
                std::exit(2);
            }
        }
    }
    std::vector<std::vector<double>> trips(channels);
    std::vector<int> lost(channels, 0);
    TRxTestAccess::SetTiming(RxTreeLock(), true);
    const auto start = Clock::now();
    std::vector<std::thread> stations;
    for (int i = 0; i < channels; ++i) {
        stations.emplace_back([&, i] {
            TarvoUdpStation station(0x7F000001u + static_cast<std::uint32_t>(i) + 10);
            station.Target(qor::platform::kLoopbackIPv4, ports[i]);
            for (int m = 0; m < messages; ++m) {
                const auto id = static_cast<std::uint16_t>(m + 1);
                const auto sent = Clock::now();
                station.Send(id, 0, TarvoClass1(0x1234, m % 255 + 1, {m % 2 == 0 ? 0x03 : 0x07, 0, 0, 0x01, 0}));
                if (station.ReadAck(2000) != id) {
                    ++lost[i];
                    continue;
                }
                trips[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
            }
        });
    }
    for (auto& t : stations) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const TRxTestAccess::TLockTimes times = TRxTestAccess::Times(RxTreeLock());
    TRxTestAccess::SetTiming(RxTreeLock(), false);
    std::vector<double> all;
    TRun r;
    for (int i = 0; i < channels; ++i) {
        all.insert(all.end(), trips[i].begin(), trips[i].end());
        r.Lost += lost[i];
    }
    std::sort(all.begin(), all.end());
    if (!all.empty()) {
        r.P50Us = all[all.size() / 2];
        r.P99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
        r.TurnsPerMessage = static_cast<double>(times.Turns) / static_cast<double>(all.size());
    }
    if (times.Turns != 0) r.HeldUs = static_cast<double>(times.HeldNs) / 1000.0 / static_cast<double>(times.Turns);
    if (times.Handovers != 0)
        r.HandoverUs = static_cast<double>(times.HandoverNs) / 1000.0 / static_cast<double>(times.Handovers);
    r.PerSecond = static_cast<double>(all.size()) / seconds;
    return r;
}

void Print(const char* name, const TRun& r) {
    std::printf(
        "%-26s %9.0f msg/s  p50 %6.0f us  p99 %6.0f us  lost %d  | lock: %.2f turns/msg, turn %.1f us, "
        "hand-over %.1f us\n",
        name, r.PerSecond, r.P50Us, r.P99Us, r.Lost, r.TurnsPerMessage, r.HeldUs, r.HandoverUs);
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const TRun one = Run(1, 1, messages);
    const TRun sixteen = Run(1, 16, messages);
    const TRun many = Run(4, 16, messages);
    Print("1 channel:", one);
    Print("16 channels:", sixteen);
    Print("64 channels, 4 controllers:", many);
    bool ok = true;
    if (sixteen.P99Us >= 5000) {
        std::printf("FAIL: p99 round trip with 16 channels is %.0f us (target under 5000)\n", sixteen.P99Us);
        ok = false;
    }
    if (sixteen.PerSecond < one.PerSecond) {
        std::printf("FAIL: 16 channels carry %.2f times one channel's messages (target at least 1)\n",
                    sixteen.PerSecond / one.PerSecond);
        ok = false;
    }
    if (many.PerSecond < one.PerSecond) {
        std::printf(
            "FAIL: 64 channels over 4 controllers carry %.2f times one channel's messages (target at least 1)\n",
            many.PerSecond / one.PerSecond);
        ok = false;
    }
    if (one.Lost + sixteen.Lost + many.Lost != 0) {
        std::printf("FAIL: %d messages lost\n", one.Lost + sixteen.Lost + many.Lost);
        ok = false;
    }
    if (ok)
        std::printf("targets met: 16 channels carry %.2f, 64 over 4 controllers %.2f times one channel's messages\n",
                    sixteen.PerSecond / one.PerSecond, many.PerSecond / one.PerSecond);
    return ok ? 0 : 1;
}
