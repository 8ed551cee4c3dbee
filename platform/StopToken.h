#pragma once
// A stop request on an eventfd, so a wait on any descriptor (a port, a
// socket) can end the moment an owner asks its thread to stop.
//
// Once signalled the token stays signalled (its descriptor stays readable)
// until Reset, so every wait that starts later ends at once too.
#include <cstdint>

namespace qor::platform {

class StopToken {
public:
    StopToken();
    ~StopToken();
    StopToken(const StopToken&) = delete;
    StopToken& operator=(const StopToken&) = delete;

    // False when the eventfd could not be made (descriptor limit); Signalled
    // is then never true and waits fall back to their time-out.
    bool Valid() const { return FFd >= 0; }
    // Any thread; more than one Signal is the same as one.
    void Signal();
    // Back to not signalled (for an owner that starts its thread again).
    void Reset();
    bool Signalled() const;
    // Readable while signalled; for poll() beside other descriptors.
    int Fd() const { return FFd; }
    // Waits at most timeoutMs (negative: without a time limit) for the stop.
    // True when signalled, false on the time-out.
    bool Wait(int timeoutMs) const;

private:
    int FFd = -1;
};

enum class WaitResult {
    Ready,     // the descriptor has something to read
    Stopped,   // the stop was signalled (it wins when both hold)
    TimedOut,  // neither within the time-out
    Error,     // the descriptor failed, hung up or is closed
};

// Waits until fd is readable or stop (may be null) is signalled, at most
// timeoutMs (negative: without a time limit). Reads nothing: bytes that came
// are still there after a Stopped result.
WaitResult WaitReadable(int fd, const StopToken* stop, int timeoutMs);

}  // namespace qor::platform
