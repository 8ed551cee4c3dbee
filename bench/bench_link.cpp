// Time per exchange of a serial channel against a simulated device on a
// pseudo-terminal, with LinkAttemptDelay 25 ms, beside its floor: the pause
// plus the 11-bit wake wait. Also the CPU the exchanging thread spends per
// exchange, which should be little more than the wake wait (it spins) since
// the reply is awaited in poll().
//
//   bench_link [exchanges]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/QoLink.h"
#include "tests/sim/SimLink.h"

namespace {

double ThreadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

bool Measure(bool hub, int count) {
    qorsim::LinkSim sim;
    const std::uint32_t id = hub ? 0x40000001 : 0x10000001;
    sim.Add(std::make_shared<qorsim::IdentityModel>(id, 5, hub ? qorsim::LinkMode::Hub : qorsim::LinkMode::Direct));
    qorsim::BindCom(200, sim.SlavePath());
    TQoSerialChannel channel(nullptr, 1, 200, u"");
    channel.SetHubMode(hub);
    channel.SetLinkAttemptDelay(25);
    if (!channel.Open(false)) {
        std::fprintf(stderr, "cannot open the simulated port\n");
        return false;
    }
    const auto exchange = [&] {
        std::uint8_t buf[31] = {1};
        std::uint16_t len = 1;
        return channel.DoDataExchange(id, len, buf, 31, channel.MaxLinkAttempts(), channel.LinkAttemptDelay());
    };
    for (int i = 0; i < 3; ++i) exchange();

    int failed = 0;
    const double cpu0 = ThreadCpuMicros();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) failed += !exchange();
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                        count;
    const double cpu = (ThreadCpuMicros() - cpu0) / count;

    const double wake = (11000000.0 + channel.Baud() / 2) / channel.Baud();
    const double floor = channel.LinkAttemptDelay() * 1000.0 + wake;
    const double above = wall - floor;
    std::printf("%-6s  %d exchanges, %d failed\n", hub ? "hub" : "direct", count, failed);
    std::printf("        time per exchange %8.3f ms   floor %8.3f ms   above floor %6.3f ms   (target <= 1.000)\n",
                wall / 1000, floor / 1000, above / 1000);
    std::printf("        CPU per exchange  %8.1f us   wake wait %5.0f us   beyond it %6.1f us\n", cpu, wake,
                cpu - wake);
    return failed == 0 && above <= 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const bool direct = Measure(false, count);
    const bool hub = Measure(true, count);
    std::printf("%s\n", direct && hub ? "target met" : "target missed");
    return 0;
}
