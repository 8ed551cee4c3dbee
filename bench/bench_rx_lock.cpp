// What the one receiver lock costs: Tarvo UDP channels under one controller,
// each with a base station on loopback that sends class 1 messages one after
// another, each waiting for its acknowledgement. Run with 1 channel, then with
// 16 channels at once; every comm thread parses and raises its events under
// the same lock.
//
// Reported: messages a second over all channels, and the round trip of one
// message (send to acknowledgement: p50, p99) with 1 and with 16 channels.
// Targets (checked; FAIL printed and exit 1 when missed): with 16 channels
// the p99 round trip under 5 ms, and together they carry at least as many
// messages a second as one channel alone (the lock is held for a parse, not
// for the wait on the line, and its release wakes one waiter, not all), far
// above what base stations send; nothing lost.
//
// Usage: bench_rx_lock [messages per station=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/UdpSocket.h"
#include "receivers/tarvo/QoTarvoManager.h"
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
};

std::uint16_t FreeUdpPort() {
    qor::platform::UdpSocket probe;
    probe.Open(0, qor::platform::kLoopbackIPv4);
    const std::uint16_t port = probe.LocalPort();
    probe.Close();
    return port;
}

TRun Run(int channels, int messages) {
    TQoTarvoController ctl;
    int events = 0;
    ctl.OnZelkObjectMsg = [&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t, const TZelkStatusExt&,
                              bool) { ++events; };  // under the receiver lock
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < channels; ++i) {
        const std::uint16_t port = FreeUdpPort();
        ports.push_back(port);
        TQoTarvoChannel* ch = ctl.AddChannel(static_cast<std::uint8_t>(i + 1), port, 0, u"");
        ch->AddObject(0x1234, u"");
        ch->SetActive(true);
        if (!ch->Active()) {
            std::fprintf(stderr, "channel %d did not open\n", i + 1);
            std::exit(2);
        }
    }
    std::vector<std::vector<double>> trips(channels);
    std::vector<int> lost(channels, 0);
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
    }
    r.PerSecond = static_cast<double>(all.size()) / seconds;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const TRun one = Run(1, messages);
    const TRun many = Run(16, messages);
    std::printf("1 channel:   %9.0f msg/s  p50 %7.0f us  p99 %7.0f us  lost %d\n", one.PerSecond, one.P50Us, one.P99Us,
                one.Lost);
    std::printf("16 channels: %9.0f msg/s  p50 %7.0f us  p99 %7.0f us  lost %d\n", many.PerSecond, many.P50Us,
                many.P99Us, many.Lost);
    bool ok = true;
    if (many.P99Us >= 5000) {
        std::printf("FAIL: p99 round trip with 16 channels is %.0f us (target under 5000)\n", many.P99Us);
        ok = false;
    }
    if (many.PerSecond < one.PerSecond) {
        std::printf("FAIL: 16 channels carry %.1f times one channel's messages (target at least 1)\n",
                    many.PerSecond / one.PerSecond);
        ok = false;
    }
    if (one.Lost + many.Lost != 0) {
        std::printf("FAIL: %d messages lost\n", one.Lost + many.Lost);
        ok = false;
    }
    return ok ? 0 : 1;
}
