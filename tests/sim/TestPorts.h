#pragma once
// Ports for the tests and benchmarks to give a channel, a listener or a
// simulator that binds them later, maybe more than once (a switch-off and
// switch-on, a removal and a new channel on the same port).
//
// A port found by binding port 0 and closing again lies in the kernel's
// ephemeral range, where any program's next port-0 bind or outgoing
// connection may take it before the channel binds. These ports lie outside
// that range, where the kernel hands out none of its own choice. Each process
// claims blocks of them with a lock on a range of the user's one port lock
// file (the kernel drops the lock when the process ends), so two test
// processes of one user, of this build or another and whatever their
// environment, never share a port; a port is handed out only once a bind of
// it for UDP and for TCP on every address succeeded, so a port some other
// program holds is skipped. Each port is handed out once per process while
// the process holds fewer than kTestPortBlocksPerProcess blocks; a process
// that asks for more (a long run of many tests in one process) is given its
// own ports again, those free by then, oldest block first, and claims no
// more: however long it runs, it leaves the user's other processes theirs.
//
// The lock file is TestPortLockFolder()/ports.lock, a name that depends on
// the user alone. A process that cannot take its lock there hands out no
// port at all: TestPort() throws TestPortError with the reason.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace qorsim {

// Ports are claimed in blocks of this many, each block starting at a
// multiple of it; within a block they are handed out in ascending order.
inline constexpr std::uint16_t kTestPortBlock = 64;
// The most blocks one process holds.
inline constexpr std::size_t kTestPortBlocksPerProcess = 16;

// The port lock of this process cannot be had; what() says where and why.
class TestPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder of the user's port lock: /tmp/qor-test-ports-<uid>, made by
// the first test process with mode 0700. It must be a folder (not a link)
// of this user's that no one else may write in, else no port is handed out.
std::string TestPortLockFolder();

// A port of this process alone, free for UDP and TCP on every address when
// handed out; 0 when none is left (no block could be claimed, or none of the
// process's own ports is free). Throws
// TestPortError when the process cannot take the user's port lock: its
// folder or file cannot be had, or the file system refuses the lock.
std::uint16_t TestPort();

// For the tests of the lock itself, in a child process of their own before
// its first port: the folder the process locks in instead of the user's.
void UseTestPortLockFolder(const std::string& folder);

// A bind of port for UDP and for TCP on every address, without address
// reuse, succeeds now (a TCP connection of the port that lingers after its
// close counts as holding it).
bool FreeForUdpAndTcp(std::uint16_t port);

// How many ports OpenOnTestPort tries.
inline constexpr int kTestPortAttempts = 5;

// Gives open one new test port after another until it opens something on it
// (true), at most kTestPortAttempts; the port it opened, or 0. Only the choice
// of port is tried again, for a port another program bound after its check:
// open must not stand for a test's verdict. A TestPortError goes through.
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
