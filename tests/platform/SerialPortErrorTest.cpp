// What the termios port tells beyond its results, on a pseudo-terminal: why a
// call failed or fell short (LastError and its text), the queue counts, the
// line-error counters, and an exclusivity that a refused opener leaves alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/StopToken.h"

using qor::platform::CreateSerialPort;
using qor::platform::LineErrors;
using qor::platform::Parity;
using qor::platform::SerialPort;
using qor::platform::StopToken;
using qor::platform::SystemErrorText;
using qor::platform::WaitResult;

namespace {

// A pseudo-terminal whose master side the test can close (the line hangs up).
// The test keeps a slave descriptor of its own, opened before any port, to
// look at the tty's exclusive flag.
struct TTestPty {
    TTestPty() {
        Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0 || ptsname_r(Master, name, sizeof name) != 0)
            return;
        Slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (Slave >= 0) Path = name;
    }
    ~TTestPty() {
        if (Slave >= 0) ::close(Slave);
        CloseMaster();
    }
    void CloseMaster() {
        if (Master >= 0) ::close(Master);
        Master = -1;
    }
    // The tty's exclusive flag as the kernel holds it (-1 when it cannot tell).
    int Exclusive() const {
        int excl = -1;
        if (ioctl(Slave, TIOCGEXCL, &excl) != 0) return -1;
        return excl;
    }

    int Master = -1;
    int Slave = -1;
    std::string Path;
};

// Waits until the port has count bytes queued for reading.
bool WaitQueued(SerialPort& port, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t n = 0;
    while (port.InputQueued(n) && n < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return n == count;
}

}  // namespace

TEST(SerialPortErrors, OpenFailuresTellTheSystemReason) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string plain = std::string(tmp && *tmp ? tmp : "/tmp") + "/qor-serial-plain-" + std::to_string(getpid());
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct Case {
        std::string Path;
        int Error;
        const char* Text;
    };
    const Case cases[] = {
        {"/nonexistent/tty", ENOENT, "No such file or directory"},
        {"", ENOENT, "No such file or directory"},
        {plain, ENOTTY, "Inappropriate ioctl for device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        auto port = CreateSerialPort();
        EXPECT_FALSE(port->Open(c.Path));
        EXPECT_FALSE(port->IsOpen());
        EXPECT_EQ(port->LastError(), c.Error);
        EXPECT_EQ(port->LastErrorText(), c.Text);
    }
    ::unlink(plain.c_str());
    EXPECT_EQ(SystemErrorText(EBUSY), "Device or resource busy");
}

TEST(SerialPortErrors, ARefusedOpenerLeavesTheHolderExclusive) {
    TTestPty pty;
    ASSERT_FALSE(pty.Path.empty());
    auto holder = CreateSerialPort();
    ASSERT_TRUE(holder->Open(pty.Path)) << holder->LastErrorText();
    EXPECT_EQ(holder->LastError(), 0);
    EXPECT_EQ(pty.Exclusive(), 1);
    // Refused by the exclusive flag, or (for root, whom the flag lets through)
    // by the lock: the same error either way, and the holder keeps its flag.
    for (int i = 0; i < 2; ++i) {
        auto other = CreateSerialPort();
        EXPECT_FALSE(other->Open(pty.Path));
        EXPECT_EQ(other->LastError(), EBUSY);
        EXPECT_EQ(other->LastErrorText(), "Device or resource busy");
        EXPECT_EQ(pty.Exclusive(), 1);
    }
    EXPECT_FALSE(holder->Open(pty.Path));  // already open
    EXPECT_EQ(holder->LastError(), EBUSY);
    holder->Close();
    EXPECT_EQ(pty.Exclusive(), 0);
    auto next = CreateSerialPort();
    EXPECT_TRUE(next->Open(pty.Path)) << next->LastErrorText();
}

TEST(SerialPortErrors, QueuesCountersAndTimeOutsAreNoErrors) {
    TTestPty pty;
    ASSERT_FALSE(pty.Path.empty());
    auto port = CreateSerialPort();
    ASSERT_TRUE(port->Open(pty.Path));
    ASSERT_TRUE(port->SetLine(1234567890u, Parity::None)) << port->LastErrorText();
    ASSERT_TRUE(port->SetModemLines(false, false)) << port->LastErrorText();  // none on a pseudo-terminal

    std::size_t n = 99;
    ASSERT_TRUE(port->InputQueued(n));
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(::write(pty.Master, "abc", 3), 3);
    EXPECT_TRUE(WaitQueued(*port, 3));
    EXPECT_EQ(port->InputCount(), 3u);
    n = 99;
    ASSERT_TRUE(port->OutputQueued(n));
    EXPECT_EQ(n, 0u);  // a pseudo-terminal hands written bytes on at once

    LineErrors errors;
    errors.Counted = true;
    errors.Frame = 7;
    ASSERT_TRUE(port->ReadLineErrors(errors));  // a pseudo-terminal counts none
    EXPECT_FALSE(errors.Counted);
    EXPECT_EQ(errors.Frame, 0u);
    EXPECT_EQ(port->LastError(), 0);

    // A read that runs out of time and a write the other side does not take
    // fall short without an error.
    std::uint8_t in[8] = {};
    EXPECT_EQ(port->Read(in, sizeof in, 30, 0), 3u);
    EXPECT_EQ(port->LastError(), 0);
    const std::vector<std::uint8_t> big(1 << 20, 0x55);
    const std::size_t written = port->Write(big.data(), big.size(), 30);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(port->LastError(), 0);
}

TEST(SerialPortErrors, AHungUpLineAndAClosedPortFailWithTheirReason) {
    TTestPty pty;
    ASSERT_FALSE(pty.Path.empty());
    auto port = CreateSerialPort();
    ASSERT_TRUE(port->Open(pty.Path));
    ASSERT_TRUE(port->SetLine(9600, Parity::None));
    pty.CloseMaster();

    std::size_t n = 0;
    EXPECT_FALSE(port->InputQueued(n));
    EXPECT_EQ(port->LastError(), EIO);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(port->Write(buf, sizeof buf, 50), 0u);
    EXPECT_EQ(port->LastError(), EIO);
    // The hung-up line reads as a silent one (its time-out waited out, not
    // spun through), and says why.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->Read(buf, sizeof buf, 40, 0), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(35));
    EXPECT_EQ(port->LastError(), EIO);
}

TEST(SerialPortErrors, CallsOnAClosedPortFailWithEbadf) {
    std::uint8_t buf[4] = {};
    std::size_t n = 0;
    LineErrors errors;
    const std::vector<std::pair<const char*, std::function<bool(SerialPort&)>>> calls = {
        {"Purge", [](SerialPort& p) { return p.Purge(); }},
        {"Drain", [](SerialPort& p) { return p.Drain(); }},
        {"SetLine", [](SerialPort& p) { return p.SetLine(9600, Parity::None); }},
        {"SetModemLines", [](SerialPort& p) { return p.SetModemLines(false, false); }},
        {"InputQueued", [&](SerialPort& p) { return p.InputQueued(n); }},
        {"OutputQueued", [&](SerialPort& p) { return p.OutputQueued(n); }},
        {"ReadLineErrors", [&](SerialPort& p) { return p.ReadLineErrors(errors); }},
        {"Read", [&](SerialPort& p) { return p.Read(buf, sizeof buf, 10, 0) > 0; }},
        {"Write", [&](SerialPort& p) { return p.Write(buf, sizeof buf, 10) > 0; }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        auto port = CreateSerialPort();
        EXPECT_EQ(port->LastError(), 0);
        EXPECT_FALSE(call(*port));
        EXPECT_EQ(port->LastError(), EBADF);
    }
    StopToken never;
    EXPECT_EQ(CreateSerialPort()->WaitInput(never, 10), WaitResult::Error);
}
