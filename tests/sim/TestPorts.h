#pragma once
// Ports for the tests and benchmarks to give a channel, a listener or a
// simulator that binds them later, maybe more than once (a switch-off and
// switch-on, a removal and a new channel on the same port).
//
// A port found by binding port 0 and closing again lies in the kernel's
// ephemeral range, where any program's next port-0 bind or outgoing
// connection may take it before the channel binds. These ports lie outside
// that range, where the kernel hands out none of its own choice. Each process
// claims blocks of them with a lock on a range of one lock file of the user's
// (the kernel drops the lock when the process ends), so two test processes,
// of this build or another, never share a port; each port is handed out once
// per process, and only once a bind of it for UDP and for TCP on every
// address succeeded, so a port some other program holds is skipped.
#include <cstdint>
#include <functional>

namespace qorsim {

// Ports are claimed in blocks of this many, each block starting at a
// multiple of it; within a block they are handed out in ascending order.
inline constexpr std::uint16_t kTestPortBlock = 64;

// A port of this process alone, free for UDP and TCP on every address when
// handed out; 0 when none is left (every block is spent or claimed).
std::uint16_t TestPort();

// A bind of port for UDP and for TCP on every address, without address
// reuse, succeeds now (a TCP connection of the port that lingers after its
// close counts as holding it).
bool FreeForUdpAndTcp(std::uint16_t port);

// How many ports OpenOnTestPort tries.
inline constexpr int kTestPortAttempts = 5;

// Gives open one new test port after another until it opens something on it
// (true), at most kTestPortAttempts; the port it opened, or 0. Only the choice
// of port is tried again, for a port another program bound after its check:
// open must not stand for a test's verdict.
std::uint16_t OpenOnTestPort(const std::function<bool(std::uint16_t)>& open);

// A channel (or a server) that is off, switched on at a test port: its port
// set, switched on, on once it opened; the port, or 0.
template <class TChannel>
std::uint16_t SwitchOnAtTestPort(TChannel& channel) {
    return OpenOnTestPort([&channel](std::uint16_t port) {
        channel.SetPort(port);
        channel.SetActive(true);
        return channel.Active();
    });
}

}  // namespace qorsim
