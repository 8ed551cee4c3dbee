#pragma once
// Shared helpers of the link and channel tests.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "core/QoLink.h"
#include "platform/Clock.h"
#include "platform/FakeSerialPort.h"
#include "tests/sim/SimFrame.h"
#include "tests/sim/SimPty.h"
#include "tests/sim/SimUdp.h"

namespace linktest {

using Bytes = std::vector<std::uint8_t>;

// A COM number of its own for each use within this test process (the
// QOR_COM<N> variables belong to the process, so no other binary sees them).
// A channel holds its COM number in eight bits, so the numbers go round
// within 40..255: by the time one comes back, the test that used it is over.
inline unsigned NextCom() {
    static std::atomic<unsigned> next{0};
    return 40 + next++ % 216;
}

// Fixes the key byte of every request while alive.
class ScopedLinkKey {
public:
    explicit ScopedLinkKey(std::uint8_t key) {
        SetQoLinkKeySource([key] { return key; });
    }
    ~ScopedLinkKey() { SetQoLinkKeySource({}); }
};

// The least wait for a reply on a simulated line, for tests that are not
// about the link's timing: a simulator answers from a thread of its own, and
// on a busy machine that thread may not run within the link's 100 ms.
inline constexpr unsigned kSimReplyWaitMs = 2000;

// Short link pauses while alive: the simulators answer at once, so neither
// the pause after each exchange nor the hub's wait before its fetch is needed
// for anything a test checks. Every reply is waited for at least
// replyWaitFloorMs (0: the link's own time-outs).
class ScopedLinkPauses {
public:
    explicit ScopedLinkPauses(unsigned attemptDelayCapMs = 1, unsigned hubFetchDelayMs = 1,
                              unsigned replyWaitFloorMs = kSimReplyWaitMs)
        : FTime(With(attemptDelayCapMs, hubFetchDelayMs, replyWaitFloorMs)) {}

private:
    static qor::platform::Pauses With(unsigned attemptDelayCapMs, unsigned hubFetchDelayMs,
                                      unsigned replyWaitFloorMs) {
        qor::platform::Pauses p = qor::platform::CurrentPauses();
        p.LinkAttemptDelayCapMs = attemptDelayCapMs;
        p.HubFetchDelayMs = hubFetchDelayMs;
        p.ReplyWaitFloorMs = replyWaitFloorMs;
        return p;
    }
    qor::platform::ScopedTime FTime;
};

// A serial channel on a recording fake port. Answer() decides, for every
// request the channel writes, which bytes the port then delivers (a whole
// reply frame, garbage, nothing).
struct FakeLink {
    std::function<std::optional<Bytes>(const qorsim::SimRequest&)> Answer;
    qor::platform::FakeSerialPort* Port = nullptr;
    std::unique_ptr<TQoSerialChannel> Channel;
    Bytes Written;

    explicit FakeLink(bool hubMode = false, TQoObject* owner = nullptr) {
        const unsigned com = NextCom();
        qorsim::BindCom(com, "/dev/fake-com");
        Channel = std::make_unique<TQoSerialChannel>(owner, 1, static_cast<std::uint8_t>(com), u"");
        Channel->SetHubMode(hubMode);
        Channel->SetPortFactory([this] {
            auto port = std::make_unique<qor::platform::FakeSerialPort>();
            Port = port.get();
            port->OnWrite = [this](qor::platform::FakeSerialPort& p, const Bytes& bytes) {
                Written.insert(Written.end(), bytes.begin(), bytes.end());
                std::size_t consumed = 0;
                auto request = qorsim::FindRequest(Written, true, true, consumed);
                if (!request) return;
                Written.clear();
                if (Answer) {
                    if (auto reply = Answer(*request)) p.QueueInput(*reply);
                }
            };
            return port;
        });
    }

    // A reply of the right form to a request, with these data.
    static Bytes Reply(const qorsim::SimRequest& r, const Bytes& data, std::uint8_t key = 0x33) {
        return qorsim::BuildReply(r.Mode, key, r.Address, data);
    }
};

// A UDP channel (not yet open) on a simulator at 127.0.0.2 on a free port.
// The simulator holds the device's port number on its own address, so the
// channel binds any free local port instead of the same number.
struct UdpLink {
    qorsim::UdpLinkSim Sim;
    TQoNetChannel Channel{nullptr, 1, Sim.Port(), Sim.Address(), u""};

    explicit UdpLink(bool hubMode = false) {
        Channel.SetLocalPort(0);
        Channel.SetHubMode(hubMode);
    }
};

// Waits (at most deadlineMs) until the simulator has sent n replies in full.
inline bool WaitForReplies(const qorsim::SimTransport& sim, std::size_t n, int deadlineMs = 5000) {
    return sim.WaitForReplies(n, deadlineMs);
}

// Waits (at most deadlineMs) until a datagram is queued, unread, on this
// machine's UDP socket bound to localPort (from the kernel's socket table), so
// a test knows a datagram has arrived before the program reads.
inline bool WaitForQueuedDatagram(std::uint16_t localPort, int deadlineMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    for (;;) {
        std::ifstream table("/proc/net/udp");
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const std::size_t colon = local.find(':');
            const std::size_t queueColon = queues.find(':');
            if (colon == std::string::npos || queueColon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != localPort) continue;
            if (std::stoul(queues.substr(queueColon + 1), nullptr, 16) > 0) return true;
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace linktest
