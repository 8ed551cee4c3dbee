// A receiver's serial port: its setup, the wait a stop cuts short, and the
// modem lines, on a pseudo-terminal and on the recording fake.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <thread>

#include "platform/FakeSerialPort.h"
#include "platform/SerialPort.h"
#include "tests/sim/SimPty.h"

using qor::platform::CreateSerialPort;
using qor::platform::FakeSerialPort;
using qor::platform::LineSettings;
using qor::platform::ModemOverridePort;
using qor::platform::ModemStatus;
using qor::platform::OpenReceiverPort;
using qor::platform::OpenReceiverPortPath;
using qor::platform::Parity;
using qor::platform::QueryLineSettings;
using qor::platform::SerialPort;
using qor::platform::StopToken;
using qor::platform::WaitResult;

namespace {

// Reads what the port has now.
std::string TakeAll(SerialPort& port) {
    std::string got;
    std::uint8_t buf[256];
    for (;;) {
        const std::size_t n = port.Read(buf, sizeof buf, 0, 0);
        if (n == 0) return got;
        got.append(reinterpret_cast<const char*>(buf), n);
    }
}

// Waits (no time limit on the port's side) until count bytes were read.
std::string ReadCount(SerialPort& port, std::size_t count) {
    StopToken never;
    std::string got;
    while (got.size() < count) {
        if (port.WaitInput(never, 20000) != WaitResult::Ready) break;
        got += TakeAll(port);
    }
    return got;
}

}  // namespace

TEST(ReceiverSerial, OpensTheComNumberRaw8N1WithLinesOffAndQueuesPurged) {
    for (unsigned baud : {9600u, 2400u}) {
        SCOPED_TRACE(baud);
        qorsim::Pty pty;
        ASSERT_TRUE(pty.Ok());
        qorsim::BindCom(37, pty.SlavePath());
        // Bytes from before the opening are purged.
        pty.Write({'o', 'l', 'd'});
        pollfd arrived{pty.SlaveFd(), POLLIN, 0};
        ASSERT_EQ(::poll(&arrived, 1, 10000), 1);
        auto port = OpenReceiverPort(37, baud);
        ASSERT_TRUE(port);
        LineSettings s;
        ASSERT_TRUE(QueryLineSettings(pty.SlaveFd(), s));
        EXPECT_EQ(s.InputBaud, baud);
        EXPECT_EQ(s.OutputBaud, baud);
        EXPECT_EQ(s.DataBits, 8u);
        EXPECT_FALSE(s.ParityEnabled);
        EXPECT_TRUE(s.Raw);
        EXPECT_EQ(port->InputCount(), 0u);
        EXPECT_EQ(TakeAll(*port), "");

        // Exclusive: neither the COM number nor the path opens a second time.
        EXPECT_FALSE(OpenReceiverPort(37, baud));
        EXPECT_FALSE(OpenReceiverPortPath(pty.SlavePath(), baud));

        pty.Write({'n', 'e', 'w', '\r', '\n'});
        EXPECT_EQ(ReadCount(*port, 5), "new\r\n");
        const std::uint8_t ok[] = {'O', 'K', '\r', '\n'};
        EXPECT_EQ(port->Write(ok, sizeof ok, 1000), sizeof ok);
        std::vector<std::uint8_t> echo;
        while (echo.size() < 4) {
            const auto piece = pty.Read(10000);
            if (piece.empty()) break;
            echo.insert(echo.end(), piece.begin(), piece.end());
        }
        EXPECT_EQ(std::string(echo.begin(), echo.end()), "OK\r\n");
        ::unsetenv("QOR_COM37");
    }
    EXPECT_FALSE(OpenReceiverPort(0, 9600));  // no COM 0
    EXPECT_FALSE(OpenReceiverPortPath("/nonexistent/tty", 9600));
}

TEST(ReceiverSerial, SetupStepsInOrderAndAFailingStepClosesThePort) {
    FakeSerialPort* fake = nullptr;
    auto factory = [&fake]() -> std::unique_ptr<SerialPort> {
        auto p = std::make_unique<FakeSerialPort>();
        fake = p.get();
        return p;
    };
    {
        auto port = OpenReceiverPortPath("/dev/ttyFAKE", 2400, factory);
        ASSERT_TRUE(port);
        using Op = FakeSerialPort::Op;
        const auto events = fake->Events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].Kind, Op::Open);
        EXPECT_EQ(events[0].Path, "/dev/ttyFAKE");
        EXPECT_EQ(events[1].Kind, Op::SetLine);
        EXPECT_EQ(events[1].Value, 2400u);
        EXPECT_EQ(events[1].ParityBit, Parity::None);
        EXPECT_EQ(events[2].Kind, Op::ModemLines);
        EXPECT_EQ(events[2].Value, 0u);  // DTR and RTS off
        EXPECT_EQ(events[3].Kind, Op::Purge);
    }
    for (auto step : {FakeSerialPort::Op::Open, FakeSerialPort::Op::SetLine, FakeSerialPort::Op::ModemLines,
                      FakeSerialPort::Op::Purge}) {
        SCOPED_TRACE(static_cast<int>(step));
        auto failing = [&]() -> std::unique_ptr<SerialPort> {
            auto p = std::make_unique<FakeSerialPort>();
            p->FailOn(step);
            fake = p.get();
            return p;
        };
        EXPECT_FALSE(OpenReceiverPortPath("/dev/ttyFAKE", 9600, failing));
    }
}

// A receiver thread: waits without a time limit, takes what came, ends on the stop.
TEST(ReceiverSerial, PtyWaitEndsOnAStopAndLosesNoByteThatCameBefore) {
    qorsim::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto port = OpenReceiverPortPath(pty.SlavePath(), 9600);
    ASSERT_TRUE(port);
    StopToken stop;
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    WaitResult last = WaitResult::Ready;
    bool ended = false;
    std::thread receiver([&] {
        for (;;) {
            const WaitResult r = port->WaitInput(stop, -1);
            std::lock_guard guard(lock);
            last = r;
            if (r != WaitResult::Ready) break;
            received += TakeAll(*port);
            changed.notify_all();
        }
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    });

    pty.Write({'A', 'B', 'C'});
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return received.size() == 3; });
    }
    // The receiver is back in its endless wait; only the stop ends it.
    stop.Signal();
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return ended; });
    }
    receiver.join();
    EXPECT_EQ(last, WaitResult::Stopped);
    EXPECT_EQ(received, "ABC");

    // Bytes that come with the stop already signalled stay in the port.
    pty.Write({'D', 'E'});
    EXPECT_EQ(port->WaitInput(stop, -1), WaitResult::Stopped);
    stop.Reset();
    EXPECT_EQ(ReadCount(*port, 2), "DE");
}

// A line that stops taking bytes (the other side reads nothing): a write
// that would wait for room ends the moment its stop is signalled, and with
// the stop signalled nothing more goes out.
TEST(ReceiverSerial, PtyWriteEndsOnAStopWhenTheLineTakesNoMore) {
    qorsim::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto port = OpenReceiverPortPath(pty.SlavePath(), 9600);
    ASSERT_TRUE(port);
    StopToken stop;
    const std::vector<std::uint8_t> chunk(4096, 'x');
    // Fill the line until a write without waiting falls short.
    std::size_t filled = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::size_t n = port->WriteUnless(stop, chunk.data(), chunk.size(), 0);
        filled += n;
        if (n < chunk.size()) break;
    }
    ASSERT_GT(filled, 0u);

    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    std::size_t written = chunk.size();
    std::thread writer([&] {
        // Ten minutes: only the stop ends this wait.
        const std::size_t n = port->WriteUnless(stop, chunk.data(), chunk.size(), 600000);
        std::lock_guard guard(lock);
        written = n;
        ended = true;
        changed.notify_all();
    });
    stop.Signal();
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return ended; }))
            << "the write did not end at its stop";
    }
    writer.join();
    EXPECT_LT(written, chunk.size());

    // The line takes bytes again, but the stop still holds: nothing goes out.
    while (!pty.Read(50).empty()) {}
    const std::uint8_t byte = 'y';
    EXPECT_EQ(port->WriteUnless(stop, &byte, 1, 1000), 0u);
    stop.Reset();
    EXPECT_EQ(port->WriteUnless(stop, &byte, 1, 1000), 1u);
}

TEST(ReceiverSerial, FakeWaitEndsOnInputFromAnotherThreadOnAStopOrOnClose) {
    FakeSerialPort port;
    ASSERT_TRUE(port.Open("/dev/ttyFAKE"));
    StopToken stop;
    EXPECT_EQ(port.WaitInput(stop, 0), WaitResult::TimedOut);

    WaitResult r = WaitResult::Error;
    std::thread waiter([&] { r = port.WaitInput(stop, -1); });
    port.QueueInput({1, 2});
    waiter.join();
    EXPECT_EQ(r, WaitResult::Ready);
    EXPECT_EQ(port.InputCount(), 2u);

    stop.Signal();
    EXPECT_EQ(port.WaitInput(stop, -1), WaitResult::Stopped);  // the stop wins
    EXPECT_EQ(port.InputCount(), 2u);
    stop.Reset();
    std::uint8_t buf[4];
    EXPECT_EQ(port.Read(buf, sizeof buf, 0, 0), 2u);

    std::thread closer([&] { r = port.WaitInput(stop, -1); });
    port.Close();
    closer.join();
    EXPECT_EQ(r, WaitResult::Error);
}

TEST(ReceiverSerial, ModemLinesThroughThePortInterface) {
    // A real port on a pseudo-terminal: it has no lines to read, and
    // setting them is tolerated.
    {
        qorsim::Pty pty;
        auto port = OpenReceiverPortPath(pty.SlavePath(), 2400);
        ASSERT_TRUE(port);
        ModemStatus st;
        EXPECT_FALSE(port->ReadModemStatus(st));
        EXPECT_TRUE(port->SetDtr(true));
        EXPECT_TRUE(port->SetDtr(false));
    }
    // The same pseudo-terminal behind the override: a modem that answers a
    // raised DTR with DSR and CTS, and drops them with it.
    qorsim::Pty pty;
    auto answering = [](auto& port, bool dtr, bool) {
        ModemStatus in;
        in.Dsr = in.Cts = dtr;
        port.SetModemInputs(in);
    };
    ModemOverridePort* wrapper = nullptr;
    auto port = OpenReceiverPortPath(pty.SlavePath(), 2400, [&]() -> std::unique_ptr<SerialPort> {
        auto p = std::make_unique<ModemOverridePort>(CreateSerialPort());
        p->OnModemLines = answering;
        wrapper = p.get();
        return p;
    });
    ASSERT_TRUE(port);
    ModemStatus st;
    ASSERT_TRUE(port->ReadModemStatus(st));
    EXPECT_FALSE(st.Dtr);  // set off when opened
    EXPECT_FALSE(st.Rts);
    EXPECT_FALSE(st.Dsr);
    ASSERT_TRUE(port->SetDtr(true));
    ASSERT_TRUE(port->ReadModemStatus(st));
    EXPECT_TRUE(st.Dtr);
    EXPECT_FALSE(st.Rts);
    EXPECT_TRUE(st.Dsr);
    EXPECT_TRUE(st.Cts);
    wrapper->FailModemStatus(true);
    EXPECT_FALSE(port->ReadModemStatus(st));
    wrapper->FailModemStatus(false);
    // Data still flows through the real line underneath.
    pty.Write({'1', '0', '\r', '\n'});
    EXPECT_EQ(ReadCount(*port, 4), "10\r\n");
    port->Close();
    EXPECT_FALSE(port->ReadModemStatus(st));

    // The fake keeps the same lines and records their reads.
    FakeSerialPort fake;
    fake.OnModemLines = answering;
    EXPECT_FALSE(fake.ReadModemStatus(st));  // closed
    ASSERT_TRUE(fake.Open("/dev/ttyFAKE"));
    ASSERT_TRUE(fake.SetModemLines(true, true));
    ASSERT_TRUE(fake.ReadModemStatus(st));
    EXPECT_TRUE(st.Dsr && st.Cts && st.Dtr && st.Rts);
    ASSERT_TRUE(fake.SetDtr(false));
    ASSERT_TRUE(fake.ReadModemStatus(st));
    EXPECT_FALSE(st.Dsr || st.Cts || st.Dtr);
    EXPECT_TRUE(st.Rts);
    fake.FailOn(FakeSerialPort::Op::ModemStatus);
    EXPECT_FALSE(fake.ReadModemStatus(st));
}
