// What polling costs, with the default timing (LinkDelay and
// LinkAttemptDelay 100 ms, the 2000 ms pause after a silent pass):
//   - the CPU time the polling thread uses per minute while it polls one
//     answering panel, and one silent panel (target: the waits and the
//     exchanges only, no busy loop: a few hundred ms per minute at most);
//   - how long Close takes when the thread is somewhere in a pass of the
//     silent panel, its longest pause included (target: at most 50 ms beyond
//     one exchange with a silent device).
// The simulated lines run in a child process, so this process's CPU time is
// the polling thread's (the main thread only sleeps).
//
//   bench_polling [seconds per measurement] [close samples]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "core/QoDevice.h"
#include "core/QoManager.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPty.h"
#include "tests/sim/SimVistor.h"

namespace {

constexpr std::uint32_t kPanelID = 0x18000021;
constexpr unsigned kAnsweringCom = 201;
constexpr unsigned kSilentCom = 202;

using Clock = std::chrono::steady_clock;

double ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double MsSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The child: two simulated lines, one with a panel and one with nothing;
// prints their paths and serves until its input closes.
[[noreturn]] void RunLines(int commandFd, int replyFd) {
    qorsim::LinkSim answering;
    qorsim::LinkSim silent;
    answering.Add(std::make_shared<qorsim::VistorModel>(kPanelID));
    const std::string paths = answering.SlavePath() + "\n" + silent.SlavePath() + "\n";
    if (write(replyFd, paths.data(), paths.size()) != static_cast<ssize_t>(paths.size())) _exit(1);
    char c = 0;
    while (read(commandFd, &c, 1) == 1) {}
    _exit(0);
}

bool ReadLine(int fd, std::string& line) {
    line.clear();
    char c = 0;
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

// A controller with one serial channel on `com` holding the panel.
struct Line {
    explicit Line(unsigned com) {
        Channel = Controller.AddChannel(1, static_cast<std::uint8_t>(com), u"");
        Channel->AddDevice(kPanelID, u"", nullptr);
    }
    TQoController Controller{nullptr};
    TQoChannel* Channel = nullptr;
};

double CpuPerMinute(unsigned com, int seconds) {
    Line line(com);
    if (!line.Channel->Open(true)) return -1;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // first contact
    const double cpu0 = ProcessCpuMs();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = ProcessCpuMs() - cpu0;
    const double wall = MsSince(t0);
    line.Channel->Close();
    return cpu * 60000.0 / wall;
}

// One exchange with a silent device: the reply wait and the attempt delay.
double SilentExchangeMs(unsigned com) {
    Line line(com);
    if (!line.Channel->Open(false)) return -1;
    double longest = 0;
    for (int i = 0; i < 3; ++i) {
        std::uint8_t buf[31] = {kQoCmdReadStatus};
        std::uint16_t len = 1;
        const auto t0 = Clock::now();
        line.Channel->DoDataExchange(kPanelID, len, buf, 31, line.Channel->MaxLinkAttempts(),
                                     line.Channel->LinkAttemptDelay());
        longest = std::max(longest, MsSince(t0));
    }
    line.Channel->Close();
    return longest;
}

std::vector<double> CloseTimes(unsigned com, int samples) {
    std::vector<double> times;
    std::mt19937 random(12345);
    // A silent pass lasts about one exchange, LinkDelay and the 2000 ms
    // pause: stop at random points across it.
    std::uniform_int_distribution<int> offset(0, 2600);
    Line line(com);
    for (int i = 0; i < samples; ++i) {
        if (!line.Channel->Open(true)) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(offset(random)));
        const auto t0 = Clock::now();
        line.Channel->Close();
        times.push_back(MsSince(t0));
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;

    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        RunLines(toChild[0], fromChild[1]);
    }
    close(toChild[0]);
    close(fromChild[1]);
    std::string answeringPath, silentPath;
    if (!ReadLine(fromChild[0], answeringPath) || !ReadLine(fromChild[0], silentPath)) {
        std::fprintf(stderr, "the simulated lines did not start\n");
        return 1;
    }
    qorsim::BindCom(kAnsweringCom, answeringPath);
    qorsim::BindCom(kSilentCom, silentPath);
    RegisterQoClasses();

    std::printf("polling with the default timing, %d s per measurement\n", seconds);
    const double answering = CpuPerMinute(kAnsweringCom, seconds);
    const double silent = CpuPerMinute(kSilentCom, seconds);
    std::printf("  CPU per minute, one answering panel  %8.1f ms\n", answering);
    std::printf("  CPU per minute, one silent panel     %8.1f ms\n", silent);

    const double exchange = SilentExchangeMs(kSilentCom);
    std::vector<double> closes = CloseTimes(kSilentCom, samples);
    std::sort(closes.begin(), closes.end());
    const double worst = closes.empty() ? -1 : closes.back();
    const double median = closes.empty() ? -1 : closes[closes.size() / 2];
    std::printf("  one exchange with a silent device    %8.1f ms\n", exchange);
    std::printf("  Close during a silent pass (%d)      median %6.1f ms   worst %6.1f ms   (target <= %.1f)\n", samples,
                median, worst, exchange + 50);

    close(toChild[1]);
    waitpid(child, nullptr, 0);
    const bool ok = answering >= 0 && silent >= 0 && answering < 1000 && silent < 1000 && worst >= 0 &&
                    worst <= exchange + 50;
    std::printf("%s\n", ok ? "within targets" : "OUTSIDE TARGETS");
    return ok ? 0 : 2;
}
