// The termios serial port on a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/SerialPort.h"
#include "tests/sim/SimPty.h"

using qor::platform::CreateSerialPort;
using qor::platform::LineSettings;
using qor::platform::Parity;
using qor::platform::QueryLineSettings;

// Each Open must fail while the terminal is held, whether by the same port object or by another,
// and must succeed again once the holder closes; a path that does not exist and one that is not a
// terminal (/dev/null) are both refused.
TEST(SerialPort, OpensExclusively) {
    qorsim::Pty pty;
    ASSERT_TRUE(pty.Ok());
    auto a = CreateSerialPort(), b = CreateSerialPort();
    ASSERT_TRUE(a->Open(pty.SlavePath()));
    EXPECT_FALSE(a->Open(pty.SlavePath()));
    EXPECT_FALSE(b->Open(pty.SlavePath()));
    a->Close();
    EXPECT_TRUE(b->Open(pty.SlavePath()));
    EXPECT_FALSE(CreateSerialPort()->Open("/nonexistent/tty"));
    EXPECT_FALSE(CreateSerialPort()->Open("/dev/null"));  // not a terminal
}

TEST(SerialPort, AnyBaudRateAndMarkOrSpaceParity) {
    qorsim::Pty pty;
    auto port = CreateSerialPort();
    ASSERT_TRUE(port->Open(pty.SlavePath()));
    // 28800 has no standard termios speed constant, so the loop checks a nonstandard rate next to
    // the usual ones; each rate is read back from the slave side for both directions.
    for (unsigned baud : {28800u, 57600u, 9600u}) {
        ASSERT_TRUE(port->SetLine(baud, Parity::None));
        LineSettings s;
        ASSERT_TRUE(QueryLineSettings(pty.SlaveFd(), s));
        EXPECT_EQ(s.OutputBaud, baud);
        EXPECT_EQ(s.InputBaud, baud);
        EXPECT_FALSE(s.ParityEnabled);
        // With no parity the port still reports parity errors as ignored and input parity checking
        // off.
        EXPECT_TRUE(s.IgnoreParityErrors);
        EXPECT_FALSE(s.CheckParity);
    }
    // A pseudo-terminal clears PARENB itself, so only the switch and what it
    // keeps are visible here; the bits themselves are checked on the fake port.
    for (Parity p : {Parity::Mark, Parity::Space, Parity::None}) {
        ASSERT_TRUE(port->SetParity(p));
        LineSettings s;
        ASSERT_TRUE(QueryLineSettings(pty.SlaveFd(), s));
        // SetParity must keep the rate of the last SetLine, which is 9600 because it was the
        // loop's final value.
        EXPECT_EQ(s.OutputBaud, 9600u);
        EXPECT_TRUE(s.Raw);
        EXPECT_TRUE(s.IgnoreParityErrors);
    }
    EXPECT_TRUE(port->SetModemLines(true, false));  // no modem lines on a pseudo-terminal
}

TEST(SerialPort, ReadsWritesPurgesAndTimesOut) {
    qorsim::Pty pty;
    auto port = CreateSerialPort();
    ASSERT_TRUE(port->Open(pty.SlavePath()));
    ASSERT_TRUE(port->SetLine(28800, Parity::None));
    const std::uint8_t out[] = {1, 2, 3, 0xFF, 0x00};
    EXPECT_EQ(port->Write(out, sizeof out, 100), sizeof out);
    EXPECT_TRUE(port->Drain());
    // The bytes 0xFF and 0x00 must come through unchanged, which needs the raw mode checked above.
    EXPECT_EQ(pty.Read(1000), std::vector<std::uint8_t>(out, out + sizeof out));

    pty.Write({9, 8, 7});
    std::uint8_t in[8] = {};
    EXPECT_EQ(port->Read(in, 3, 1000, 100), 3u);
    EXPECT_EQ(in[2], 7);

    pty.Write({5, 5, 5});
    // Let the bytes reach the slave before they are purged.
    EXPECT_EQ(port->Read(in, 1, 1000, 0), 1u);
    // The two bytes of 5 still waiting after the one-byte read are what Purge must discard.
    EXPECT_TRUE(port->Purge());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->Read(in, 1, 60, 0), 0u);
    // The read finds nothing and returns 0 only after waiting; 55 ms against a 60 ms timeout
    // leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));

    port->Close();
    // A closed port must neither write nor read, returning 0, and must refuse to purge.
    EXPECT_EQ(port->Write(out, 1, 10), 0u);
    EXPECT_EQ(port->Read(in, 1, 10, 0), 0u);
    EXPECT_FALSE(port->Purge());
}
