/*
 * Simulates a USB-CDC boot loader on a pseudo-terminal, reached through a symlink named ttyACM in
 * a private temporary directory. Start creates the directory, a wake eventfd and the pty, then
 * runs Loop on a thread. Loop gathers each request and passes it to Serve, which records it,
 * answers command 0x01 with the device info and echoes 0x05, and applies any fault set for that
 * request number. All settings and records are guarded by FLock, and FChanged wakes waiters on
 * each request. Stop wakes the thread through the eventfd, joins it and removes the pty, link and
 * directory. RunBootLoaderSim wraps all of this as a command-line tool.
 */
#include "tests/sim/BootLoaderSim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tests/sim/SimKinds.h"

namespace qorsim {

namespace {

constexpr std::uint8_t kCmdDeviceInfo = 0x01;
constexpr std::uint8_t kCmdWriteBlock = 0x05;
constexpr std::size_t kMaxRequest = 1024;  // more than any request; bounds the gathering

// Uses the monotonic clock, so request times and service durations are not affected by changes to
// the wall clock.
std::int64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// These defaults match the ones in the usage text and in RunBootLoaderSim.
TBootLoaderSim::TBootLoaderSim() { SetDeviceInfo(0x51C0B007u, 0x10, DateWord(1, 6, 2015), 0x1243); }

TBootLoaderSim::~TBootLoaderSim() { Stop(); }

std::uint16_t TBootLoaderSim::DateWord(unsigned day, unsigned month, unsigned year) {
    // The year offset takes bits 9–15, the month bits 5–8 and the day bits 0–4. Worked: 1.6.2015
    // gives 15<<9 = 7680, plus 6<<5 = 192, plus 1, which is 7873 (0x1EC1). The 7-bit mask limits
    // the years to 2000–2127.
    return static_cast<std::uint16_t>(((year - 2000) & 0x7F) << 9 | (month & 0x0F) << 5 | (day & 0x1F));
}

void TBootLoaderSim::SetDeviceInfo(std::uint32_t id, std::uint8_t rev, std::uint16_t dateWord, std::uint16_t chipWord) {
    std::lock_guard<std::mutex> g(FLock);
    // The info is packed little-endian: bytes 0–3 hold the ID, byte 4 the revision, bytes 5–6 the
    // date word and bytes 7–8 the chip word. Serve appends all of FInfo after the echoed command
    // byte.
    FInfo[0] = static_cast<std::uint8_t>(id);
    FInfo[1] = static_cast<std::uint8_t>(id >> 8);
    FInfo[2] = static_cast<std::uint8_t>(id >> 16);
    FInfo[3] = static_cast<std::uint8_t>(id >> 24);
    FInfo[4] = rev;
    FInfo[5] = static_cast<std::uint8_t>(dateWord);
    FInfo[6] = static_cast<std::uint8_t>(dateWord >> 8);
    FInfo[7] = static_cast<std::uint8_t>(chipWord);
    FInfo[8] = static_cast<std::uint8_t>(chipWord >> 8);
}

void TBootLoaderSim::AddFault(unsigned request, TBootFault fault) {
    std::lock_guard<std::mutex> g(FLock);
    // Faults are keyed by the 1-based request number that Serve computes after recording the
    // request. Adding a second fault for the same number replaces the first.
    FFaults[request] = fault;
}

void TBootLoaderSim::SetSilent(bool silent) {
    std::lock_guard<std::mutex> g(FLock);
    FSilent = silent;
}

void TBootLoaderSim::SetSplitGapMs(int ms) {
    std::lock_guard<std::mutex> g(FLock);
    FSplitGapMs = ms;
}

void TBootLoaderSim::SetVanishMs(int ms) {
    std::lock_guard<std::mutex> g(FLock);
    FVanishMs = ms;
}

void TBootLoaderSim::SetFrameGapMicros(int us) {
    std::lock_guard<std::mutex> g(FLock);
    FFrameGapMicros = us;
}

std::string TBootLoaderSim::PtyPath() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPtyPath;
}

std::vector<std::vector<std::uint8_t>> TBootLoaderSim::Requests() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
}

std::vector<std::vector<std::uint8_t>> TBootLoaderSim::Records() const {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::vector<std::uint8_t>> records;
    // Only write-block requests count as records, and the leading command byte is dropped from
    // each one.
    for (const auto& r : FRequests)
        if (!r.empty() && r[0] == kCmdWriteBlock) records.emplace_back(r.begin() + 1, r.end());
    return records;
}

std::size_t TBootLoaderSim::RequestCount() const {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests.size();
}

std::vector<std::int64_t> TBootLoaderSim::RequestTimes() const {
    std::lock_guard<std::mutex> g(FLock);
    return FTimes;
}

bool TBootLoaderSim::WaitForRequests(std::size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> g(FLock);
    // Serve notifies FChanged after each recorded request. Returns false if n requests have not
    // arrived within timeoutMs.
    return FChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return FRequests.size() >= n; });
}

std::int64_t TBootLoaderSim::ServiceMicros() const {
    std::lock_guard<std::mutex> g(FLock);
    // The sum, over answered requests only, of the time from the first byte read to the end of the
    // reply written.
    return FServiceMicros;
}

std::size_t TBootLoaderSim::AnsweredCount() const {
    std::lock_guard<std::mutex> g(FLock);
    return FAnswered;
}

bool TBootLoaderSim::TakeLineError() {
    std::lock_guard<std::mutex> g(FLock);
    // The count is raised by each LineError fault, and each call here takes one off it.
    if (FLineErrors == 0) return false;
    --FLineErrors;
    return true;
}

bool TBootLoaderSim::Start() {
    // Calling Start while the thread runs does nothing and returns true.
    if (FThread.joinable()) return true;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qorsim-boot-XXXXXX";
    // mkdtemp rewrites the XXXXXX in pattern in place, so pattern then holds the real directory
    // name.
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    FDir = pattern;
    FLinkPath = FDir + "/ttyACM";
    FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (FWake < 0 || !OpenPty()) {
        // Stop also cleans up a partial start: the eventfd, the directory and any pty already
        // opened.
        Stop();
        return false;
    }
    // FStop is cleared before the thread starts, so a restart after Stop does not exit at once.
    FStop = false;
    FThread = std::thread([this] { Loop(); });
    return true;
}

void TBootLoaderSim::Stop() {
    {
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    // Writing to the eventfd wakes Loop's blocking poll. It must happen before the join, or the
    // join could wait forever.
    if (FWake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
    }
    if (FThread.joinable()) FThread.join();
    // The pty is closed only after the join, so Loop never reads from a closed descriptor.
    ClosePty();
    if (FWake >= 0) ::close(FWake);
    FWake = -1;
    if (!FDir.empty()) {
        ::unlink((FDir + "/.new").c_str());
        ::rmdir(FDir.c_str());
        FDir.clear();
    }
}

bool TBootLoaderSim::OpenPty() {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) return false;
    char name[128];
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
        ::close(m);
        return false;
    }
    // Raw from the start, so nothing the device sends is echoed back to it even
    // before the tool sets the line up. The setting outlives this open.
    const int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s >= 0) {
        struct termios t {};
        if (tcgetattr(s, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    const std::string fresh = FDir + "/.new";
    ::unlink(fresh.c_str());
    // The link is made under a temporary name and then renamed over ttyACM. The rename replaces
    // the old link in one step, so the path always points at the current pty, also when the pty is
    // reopened after a vanish.
    if (::symlink(name, fresh.c_str()) != 0 || ::rename(fresh.c_str(), FLinkPath.c_str()) != 0) {
        ::close(m);
        return false;
    }
    std::lock_guard<std::mutex> g(FLock);
    FMaster = m;
    FPtyPath = name;
    return true;
}

// The descriptor is taken out under the lock and closed outside it, so readers of FMaster see -1
// rather than a closed descriptor.
void TBootLoaderSim::ClosePty() {
    if (!FLinkPath.empty()) ::unlink(FLinkPath.c_str());
    int m = -1;
    {
        std::lock_guard<std::mutex> g(FLock);
        m = FMaster;
        FMaster = -1;
        FPtyPath.clear();
    }
    if (m >= 0) ::close(m);  // the tool's side hangs up
}

bool TBootLoaderSim::Pause(int ms) {
    // Sleeps up to ms unless the eventfd is signalled. The eventfd is never read, so once Stop has
    // written to it every later Pause returns at once. Returns false once stopping.
    struct pollfd p {};
    p.fd = FWake;
    p.events = POLLIN;
    ::poll(&p, 1, ms);
    std::lock_guard<std::mutex> g(FLock);
    return !FStop;
}

bool TBootLoaderSim::WriteAll(const std::uint8_t* data, std::size_t size) {
    // A one-second deadline ends the write, returning false, if the tool never reads. On EAGAIN
    // the loop waits up to 5 ms for room and retries.
    const std::int64_t deadline = NowMicros() + 1000000;
    std::size_t done = 0;
    while (done < size && NowMicros() < deadline) {
        const ssize_t n = ::write(FMaster, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        struct pollfd p {};
        p.fd = FMaster;
        p.events = POLLOUT;
        ::poll(&p, 1, 5);
    }
    return done == size;
}

void TBootLoaderSim::Loop() {
    std::uint8_t chunk[512];
    for (;;) {
        int frameGap = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStop) return;
            // The frame gap is read on each pass, so SetFrameGapMicros takes effect from the next
            // request.
            frameGap = FFrameGapMicros;
        }
        if (FMaster < 0) {  // vanished and could not come back
            if (!Pause(20)) return;
            continue;
        }
        struct pollfd fds[2] = {};
        fds[0].fd = FMaster;
        fds[0].events = POLLIN;
        fds[1].fd = FWake;
        fds[1].events = POLLIN;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A signalled eventfd means Stop was called, so Loop exits.
        if (fds[1].revents != 0) return;
        if (!(fds[0].revents & POLLIN)) {
            // Nobody has the port open (the master reports a hang-up): look again shortly.
            if (!Pause(5)) return;
            continue;
        }
        const ssize_t n = ::read(FMaster, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (!Pause(5)) return;
            continue;
        }
        // The request time is taken after the first chunk has arrived, so it marks its first byte.
        const std::int64_t first = NowMicros();
        std::vector<std::uint8_t> request(chunk, chunk + n);
        // A device-info request is one byte; a write-block request ends with a
        // pause in the input, as a USB transfer ends with a short packet.
        if (request[0] != kCmdDeviceInfo) {
            while (request.size() < kMaxRequest) {
                struct pollfd p {};
                p.fd = FMaster;
                p.events = POLLIN;
                const struct timespec gap { 0, static_cast<long>(frameGap) * 1000 };
                if (::ppoll(&p, 1, &gap, nullptr) <= 0 || !(p.revents & POLLIN)) break;
                const ssize_t more = ::read(FMaster, chunk, std::min(sizeof chunk, kMaxRequest - request.size()));
                if (more <= 0) break;
                request.insert(request.end(), chunk, chunk + more);
            }
        }
        Serve(std::move(request), first);
    }
}

void TBootLoaderSim::Serve(std::vector<std::uint8_t> request, std::int64_t firstByte) {
    TBootFault fault = TBootFault::None;
    bool silent = false;
    int splitGap = 0;
    int vanish = 0;
    std::vector<std::uint8_t> reply;
    {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(request);
        FTimes.push_back(firstByte);
        if (auto it = FFaults.find(static_cast<unsigned>(FRequests.size())); it != FFaults.end()) fault = it->second;
        silent = FSilent;
        splitGap = FSplitGapMs;
        vanish = FVanishMs;
        if (request[0] == kCmdDeviceInfo) {
            reply.push_back(kCmdDeviceInfo);
            reply.insert(reply.end(), FInfo, FInfo + sizeof FInfo);
        } else if (request[0] == kCmdWriteBlock) {
            reply.push_back(kCmdWriteBlock);
        }
    }
    // Notified after the lock is released. OnRequest runs on the simulator thread.
    FChanged.notify_all();
    if (OnRequest) OnRequest(request);

    // A vanish sends no reply. It hangs up the tool's side, waits, then opens a new pty and
    // relinks ttyACM to it. If reopening fails, FMaster stays -1 and Loop keeps polling in 20 ms
    // pauses.
    if (fault == TBootFault::Vanish) {
        ClosePty();
        if (!Pause(vanish)) return;
        OpenPty();
        return;
    }
    // Requests that get no answer here stay recorded but are not counted as answered.
    if (silent || fault == TBootFault::Silence || reply.empty()) return;  // unknown commands get no answer

    bool ok = true;
    switch (fault) {
        // Flips the top bit of the echo, so 0x01 becomes 0x81 and 0x05 becomes 0x85.
        case TBootFault::WrongEcho: reply[0] ^= 0x80; break;
        // A reply longer than 6 bytes is cut to 6; a shorter one loses its last byte. The one-byte
        // write-block echo therefore becomes empty, so nothing is sent, yet it still counts as
        // answered.
        case TBootFault::ShortReply: reply.resize(reply.size() > 6 ? 6 : reply.size() - 1); break;
        // Only the counter read by TakeLineError changes; the reply is still sent in full.
        case TBootFault::LineError: {
            std::lock_guard<std::mutex> g(FLock);
            ++FLineErrors;
            break;
        }
        default: break;
    }
    // For example, a 10-byte reply is sent as 5 bytes, a pause of splitGap milliseconds, then 5
    // bytes. A one-byte reply is never split.
    if (fault == TBootFault::SplitReply && reply.size() > 1) {
        const std::size_t half = reply.size() / 2;
        ok = WriteAll(reply.data(), half);
        if (ok && !Pause(splitGap)) return;
        ok = ok && WriteAll(reply.data() + half, reply.size() - half);
    } else if (!reply.empty()) {
        ok = WriteAll(reply.data(), reply.size());
    }
    if (!ok) return;
    // Reached only when the whole reply was written, so failed writes add no service time.
    const std::int64_t done = NowMicros();
    std::lock_guard<std::mutex> g(FLock);
    FServiceMicros += done - firstByte;
    ++FAnswered;
}

}  // namespace qorsim

namespace {

void SimUsage() {
    std::fputs(
        "qosim bootloader [options]: a PIC18F USB-CDC boot loader on a pseudo-terminal\n"
        "  --id HEX          device ID (default 51C0B007)\n"
        "  --rev HEX         firmware revision (default 10)\n"
        "  --date D.M.YYYY   firmware date (default 1.6.2015)\n"
        "  --chip HEX        chip word: device id and silicon revision (default 1243, PIC18F2550 rev 3)\n"
        "  --silent          answer nothing\n"
        "  --fault N:KIND    misbehave on the N-th request; KIND is silence, wrong-echo,\n"
        "                    short-reply, split-reply or vanish\n"
        "Runs until interrupted (Ctrl-C).\n",
        stderr);
}

// Accepts only a hex string that is entirely consumed, does not overflow and is at most max.
bool ParseHex(const char* text, unsigned long max, unsigned long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 16);
    return errno == 0 && end != text && *end == '\0' && value <= max;
}

}  // namespace

// Any unknown option or bad value prints the usage and returns 2. The fault names do not include
// the line-error fault.
int RunBootLoaderSim(int argc, char** argv) {
    using qorsim::TBootFault;
    qorsim::TBootLoaderSim sim;
    unsigned long id = 0x51C0B007u, rev = 0x10, chip = 0x1243;
    unsigned day = 1, month = 6, year = 2015;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long v = 0;
        if (a == "--silent") {
            sim.SetSilent(true);
        } else if (a == "--id" && value && ParseHex(value, 0xFFFFFFFFul, v)) {
            id = v, ++i;
        } else if (a == "--rev" && value && ParseHex(value, 0xFF, v)) {
            rev = v, ++i;
        } else if (a == "--chip" && value && ParseHex(value, 0xFFFF, v)) {
            chip = v, ++i;
        } else if (a == "--date" && value && std::sscanf(value, "%u.%u.%u", &day, &month, &year) == 3 && year >= 2000 &&
                   year < 2128) {
            ++i;
        } else if (a == "--fault" && value) {
            unsigned n = 0;
            char kind[32] = {};
            // n must be at least 1, because Serve numbers requests from 1.
            if (std::sscanf(value, "%u:%31s", &n, kind) != 2 || n == 0) {
                SimUsage();
                return 2;
            }
            const std::string_view k = kind;
            TBootFault f = k == "silence"       ? TBootFault::Silence
                           : k == "wrong-echo"  ? TBootFault::WrongEcho
                           : k == "short-reply" ? TBootFault::ShortReply
                           : k == "split-reply" ? TBootFault::SplitReply
                           : k == "vanish"      ? TBootFault::Vanish
                                                : TBootFault::None;
            if (f == TBootFault::None) {
                SimUsage();
                return 2;
            }
            sim.AddFault(n, f);
            ++i;
        } else {
            SimUsage();
            return 2;
        }
    }
    sim.SetDeviceInfo(static_cast<std::uint32_t>(id), static_cast<std::uint8_t>(rev),
                      qorsim::TBootLoaderSim::DateWord(day, month, year), static_cast<std::uint16_t>(chip));

    // The signals are taken by sigwait below, on this thread only.
    const sigset_t stop = qorsim::BlockStopSignals();

    std::size_t records = 0;
    // The counter is changed only from the simulator thread, which is the only place this lambda
    // runs.
    sim.OnRequest = [&records](const std::vector<std::uint8_t>& r) {
        if (r[0] == 0x05) {
            ++records;
            std::printf("write block %zu: %zu bytes\n", records, r.size() - 1);
        } else if (r[0] == 0x01) {
            std::printf("device info\n");
        } else {
            std::printf("unknown command 0x%02X (%zu bytes)\n", r[0], r.size());
        }
        std::fflush(stdout);
    };
    if (!sim.Start()) {
        // Start leaves errno from the call that failed.
        std::fprintf(stderr, "qosim bootloader: cannot create a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("Boot loader on %s, reached through %s\n", sim.PtyPath().c_str(), sim.LinkPath().c_str());
    std::printf("Try: QOR_COM1=%s boot -1 <image>\n", sim.LinkPath().c_str());
    std::fflush(stdout);
    int sig = 0;
    // Blocks until a stop signal arrives. Stop then joins the thread, so the counts printed after
    // it are final.
    sigwait(&stop, &sig);
    sim.Stop();
    std::printf("%zu requests, %zu records\n", sim.RequestCount(), sim.Records().size());
    return 0;
}
