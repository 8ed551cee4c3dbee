// A Pelna R7 program read (3,136 blocks of 16 bytes) from the simulated IP
// panel on loopback, pumped by the requesting thread. Reports the time per
// block beside the loopback round trip of a bare line, and the CPU the
// requesting thread uses while every answer comes 20 ms late (no busy
// waiting: a small part of the wall time).
// Target: per block, the round trip plus at most one waiter period (10 ms).
// Exits 1 when out of target.
//
// Usage: bench_ip [reads=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/ip/QoIPManager.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/receivers/SimIPPanel.h"

using Clock = std::chrono::steady_clock;

// A Pelna R7 image (sub-model other than 0x20 and 0x30) in 16-byte blocks.
constexpr std::size_t kImage = 50176;
constexpr std::size_t kBlocks = kImage / 16;

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 3;
    RegisterQoClasses();
    TQoIPController c(nullptr);
    auto* obj = static_cast<TQoIPObject*>(c.AddObject(42, false, u""));
    c.SetPort(0);
    c.SetBindAddress(qor::platform::kLoopbackIPv4);
    c.SetActive(true);
    if (!c.Active()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    auto model = std::make_shared<qorsim::PelnaModel>(0x10000001, 0x07);
    qorsim::SimIPPanel panel(42, model);
    if (!panel.Connect(c.ListeningPort()) || !panel.Identify()) return 1;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!obj->Connected() && Clock::now() < until) c.Pump(10);
    while (panel.Requests().size() < 2 && Clock::now() < until) c.Pump(10);
    c.Pump(50);

    // The bare round trip: one identification request at a time.
    constexpr int kTrips = 500;
    std::uint32_t id = 0;
    std::uint8_t upgrade = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i) obj->ReadID(id, upgrade);
    const double tripUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kTrips;

    // Within target: each block no later than the round trip plus one waiter
    // period.
    const double periodUs = 1000.0 * c.Settings().Wait.PeriodMs;
    bool within = true;
    for (int r = 0; r < reads; ++r) {
        TQoMemoryStream stream;
        const double cpu0 = ThreadCpuSeconds();
        const auto start = Clock::now();
        const bool ok = obj->ReadProgram(&stream, nullptr);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ThreadCpuSeconds() - cpu0;
        const double blockUs = wall * 1e6 / kBlocks;
        const bool good = ok && stream.Bytes().size() == kImage + 1 && blockUs <= tripUs + periodUs;
        within = within && good;
        std::printf(
            "read %d: %s, %zu bytes, %.3f s, %.1f us per block (round trip %.1f us, target %.1f us), "
            "cpu %.3f s: %s\n",
            r + 1, ok ? "ok" : "FAILED", stream.Bytes().size(), wall, blockUs, tripUs, tripUs + periodUs, cpu,
            good ? "within target" : "OUT OF TARGET");
    }
    // No busy waiting: with every answer 20 ms late, the requesting thread
    // sleeps through the wait (CPU time a small part of the wall time).
    panel.SetFaults({.DelayMs = 20});
    constexpr int kLate = 25;
    const double cpu0 = ThreadCpuSeconds();
    const auto late0 = Clock::now();
    for (int i = 0; i < kLate; ++i) obj->ReadID(id, upgrade);
    const double lateWall = std::chrono::duration<double>(Clock::now() - late0).count();
    const double lateCpu = ThreadCpuSeconds() - cpu0;
    const bool idle = lateCpu < lateWall / 10;
    within = within && idle;
    std::printf("late answers: %d requests, %.3f s, cpu %.4f s: %s\n", kLate, lateWall, lateCpu,
                idle ? "no busy waiting" : "BUSY WAITING");
    return within ? 0 : 1;
}
