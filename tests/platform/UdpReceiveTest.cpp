// A receiver's UDP socket: bound port, the sender's address with each
// datagram, the answer back to it, and the receive a stop cuts short.
#include <gtest/gtest.h>

#include <thread>

#include "platform/StopToken.h"
#include "platform/UdpSocket.h"

using qor::platform::kLoopbackIPv4;
using qor::platform::StopToken;
using qor::platform::UdpSocket;

namespace {

// Collects one ReceiveFrom outcome so a test can check result, payload and sender as a single
// value.
struct Datagram {
    // Starts as Error, so a Datagram that no receive filled reads as a failure.
    UdpSocket::Receive Result = UdpSocket::Receive::Error;
    std::string Bytes;
    std::uint32_t From = 0;
    std::uint16_t FromPort = 0;
};

// Receives one datagram into a fresh buffer of capacity bytes. A small capacity lets a test
// provoke Oversize, as the call with 4 bytes does for the 12-byte message.
Datagram Take(UdpSocket& s, const StopToken& stop, int timeoutMs, std::size_t capacity = 65536) {
    Datagram d;
    std::vector<std::uint8_t> buf(capacity);
    std::size_t size = 0;
    d.Result = s.ReceiveFrom(buf.data(), buf.size(), size, d.From, d.FromPort, stop, timeoutMs);
    // Bytes stay empty unless the result is Ok, because size is only used then.
    if (d.Result == UdpSocket::Receive::Ok)
        d.Bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
    return d;
}

}  // namespace

TEST(UdpReceive, DatagramComesWithItsSenderAndTheAnswerGoesBack) {
    UdpSocket receiver, station;
    ASSERT_TRUE(receiver.Open(0, kLoopbackIPv4));
    ASSERT_TRUE(station.Open(0));    // every local address
    // A second Open on a socket that is already open fails instead of binding again.
    EXPECT_FALSE(receiver.Open(0));  // already open
    const std::uint16_t port = receiver.LocalPort();
    EXPECT_EQ(receiver.LocalAddress(), kLoopbackIPv4);
    // Opened without an address, the station reports 0 as its local address.
    EXPECT_EQ(station.LocalAddress(), 0u);
    StopToken stop;

    // The two leading bytes include a zero, so an equal result shows the payload is carried by its
    // length and not cut at a NUL.
    const std::string message = std::string("\x00\x07", 2) + "event 1234";
    ASSERT_TRUE(
        station.SendTo(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), kLoopbackIPv4, port));
    const Datagram got = Take(receiver, stop, -1);
    ASSERT_EQ(got.Result, UdpSocket::Receive::Ok);
    EXPECT_EQ(got.Bytes, message);
    EXPECT_EQ(got.From, kLoopbackIPv4);
    EXPECT_EQ(got.FromPort, station.LocalPort());

    const std::uint8_t ack[] = {0x00, 0x07};
    // The reply goes to the From and FromPort the receive reported, so the answer path uses the
    // sender's own address.
    ASSERT_TRUE(receiver.SendTo(ack, sizeof ack, got.From, got.FromPort));
    const Datagram back = Take(station, stop, -1);
    ASSERT_EQ(back.Result, UdpSocket::Receive::Ok);
    EXPECT_EQ(back.Bytes, std::string("\x00\x07", 2));
    EXPECT_EQ(back.FromPort, port);

    // A datagram longer than the buffer is seen, never cut.
    ASSERT_TRUE(
        station.SendTo(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), kLoopbackIPv4, port));
    // With 4 bytes of room, the 12-byte datagram gives Oversize. The zero-timeout receive then
    // returns TimedOut, which shows the datagram was consumed and not left queued.
    EXPECT_EQ(Take(receiver, stop, -1, 4).Result, UdpSocket::Receive::Oversize);
    EXPECT_EQ(Take(receiver, stop, 0).Result, UdpSocket::Receive::TimedOut);
}

TEST(UdpReceive, AStopEndsTheReceiveAndLeavesTheDatagramQueued) {
    UdpSocket receiver, station;
    ASSERT_TRUE(receiver.Open(0, kLoopbackIPv4));
    ASSERT_TRUE(station.Create());
    StopToken stop;

    Datagram got;
    // The receive waits with no time limit (-1), so only the stop can end it. Whether Signal comes
    // before or after the thread blocks, the result must be Stopped.
    std::thread thread([&] { got = Take(receiver, stop, -1); });
    stop.Signal();
    thread.join();
    EXPECT_EQ(got.Result, UdpSocket::Receive::Stopped);

    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(station.SendTo(bytes, sizeof bytes, kLoopbackIPv4, receiver.LocalPort()));
    // While the token stays signalled, a receive returns Stopped even with a datagram waiting.
    // After Reset, that same datagram is still delivered.
    EXPECT_EQ(Take(receiver, stop, -1).Result, UdpSocket::Receive::Stopped);
    stop.Reset();
    got = Take(receiver, stop, -1);
    ASSERT_EQ(got.Result, UdpSocket::Receive::Ok);
    EXPECT_EQ(got.Bytes, "\x01\x02\x03");

    receiver.Close();
    // After Close, a receive reports Error.
    EXPECT_EQ(Take(receiver, stop, -1).Result, UdpSocket::Receive::Error);
}

TEST(UdpReceive, APortInUseDoesNotOpen) {
    UdpSocket a, b;
    ASSERT_TRUE(a.Open(0));
    // Binding a port that another socket holds fails, and b is left closed so it can be opened
    // again.
    EXPECT_FALSE(b.Open(a.LocalPort()));
    EXPECT_FALSE(b.IsOpen());  // closed again after the failed bind
    EXPECT_FALSE(b.Open(a.LocalPort(), kLoopbackIPv4));
    // Port 0 asks for any free port, so this Open succeeds.
    EXPECT_TRUE(b.Open(0, kLoopbackIPv4));
}
