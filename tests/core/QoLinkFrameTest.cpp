// The device link frame: request building, reply parsing with the receive
// ring, and the order of a serial request on the line (recording fake port).
#include <gtest/gtest.h>

#include <algorithm>

#include "LinkTestSupport.h"
#include "core/QoLink.h"

using linktest::Bytes;
using linktest::FakeLink;
using qor::platform::FakeSerialPort;
using qor::platform::Parity;

namespace {

// One request: its mode, key byte, address and data, and the exact bytes QoBuildRequest must
// produce for them.
struct GoldenFrame {
    const char* Name;
    bool Hub;
    std::uint8_t Key;
    std::uint32_t ID;
    Bytes Data;
    Bytes Frame;
};

// Computed by hand from the frame layout (Seed 0xA5).
const GoldenFrame kGolden[] = {
    {"direct, family 0x10: four address bytes 90 00 00 05",
     false,
     0x10,
     0x10000005,
     {0x01},
     {0x10, 0xAD, 0x57, 0xD8, 0xE9, 0xFF, 0x09, 0x1D, 0x2C, 0x5B}},
    {"direct, low byte only: one address byte 05",
     false,
     0x10,
     0x00000005,
     {0x01},
     {0x10, 0xAD, 0xC2, 0xDA, 0xE8, 0xFB, 0x6E}},
    {"direct, key 253, nine data bytes",
     false,
     0xFD,
     0x18123456,
     {5, '1', '2', '3', '4', 0, 0, 0, 1},
     {0xFD, 0xB8, 0x39, 0x8D, 0xA9, 0xCD, 0x9B, 0x9E, 0x90, 0xA2, 0xA3, 0xBC, 0xB9, 0x8B, 0x89, 0x87, 0x84, 0x3E}},
    {"hub, ID 0: one address byte 00", true, 0x20, 0, {0x01}, {0x20, 0xDD, 0xE7, 0x0A, 0x28, 0x4A, 0x6A, 0x6C, 0x4C}},
    {"hub, low byte only: 00 00 00 05 without flag",
     true,
     0x20,
     5,
     {0x01},
     {0x20, 0xDD, 0xE7, 0x08, 0x29, 0x4F, 0x69, 0x8D, 0xAD, 0xCF, 0x53, 0x92}},
    {"hub, forward request to a hub",
     true,
     0x00,
     0x40000007,
     {22, 5, 0, 0, 0x10, 1, 1},
     {0x00, 0xBD, 0xE7, 0xA8, 0xA9, 0xAD, 0xA9, 0xAB, 0xAD, 0xB8, 0xAA, 0xB0, 0xB1, 0xA2, 0xB2, 0xB5, 0x2F, 0x35}},
};

}  // namespace

// Each golden request is built, then parsed back by the simulator, which must consume the whole
// frame and recover the same address and data.
TEST(QoLinkFrame, GoldenRequestFrames) {
    for (const auto& g : kGolden) {
        SCOPED_TRACE(g.Name);
        Bytes frame;
        ASSERT_TRUE(
            QoBuildRequest(g.Hub, g.Key, g.ID, g.Data.data(), static_cast<std::uint16_t>(g.Data.size()), false, frame));
        EXPECT_EQ(frame, g.Frame);
        // The device side reads the same request back.
        std::size_t consumed = 0;
        // Only the frame's own mode is enabled for parsing: direct, or hub.
        auto request = qorsim::FindRequest(frame, !g.Hub, g.Hub, consumed);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->Address, g.ID);
        EXPECT_EQ(request->Data, g.Data);
        EXPECT_EQ(consumed, frame.size());
    }
}

TEST(QoLinkFrame, RequestLengthLimits) {
    const Bytes data(256, 0x11);
    Bytes frame{0x77};
    struct Case {
        bool Hub, KeyInBuffer;
        std::uint16_t Max;
    } cases[] = {{false, false, 248}, {true, false, 246}, {false, true, 247}, {true, true, 245}};
    for (const auto& c : cases) {
        EXPECT_EQ(QoMaxRequestData(c.Hub, c.KeyInBuffer), c.Max);
        EXPECT_TRUE(QoBuildRequest(c.Hub, 1, 0x10000001, data.data(), c.Max, c.KeyInBuffer, frame));
        // The largest frame stays within 257 bytes, or 256 when the key is in the buffer.
        EXPECT_LE(frame.size(), c.KeyInBuffer ? 256u : 257u);
        // One byte more than the maximum is refused, and so is no data at all.
        EXPECT_FALSE(QoBuildRequest(c.Hub, 1, 0x10000001, data.data(), c.Max + 1, c.KeyInBuffer, frame));
        EXPECT_FALSE(QoBuildRequest(c.Hub, 1, 0x10000001, data.data(), 0, c.KeyInBuffer, frame));
    }
}

TEST(QoLinkFrame, SerialRequestOrderOnTheLine) {
    for (bool hub : {false, true}) {
        SCOPED_TRACE(hub ? "hub mode" : "direct");
        // Key 0x10 is the wake byte expected under mark parity below.
        linktest::ScopedLinkKey key(0x10);
        FakeLink link(hub);
        link.Answer = [](const qorsim::SimRequest& r) { return FakeLink::Reply(r, {1, 2, 3}); };
        ASSERT_TRUE(link.Channel->Open(false));
        // Direct mode runs at 28800 baud and hub mode at 57600.
        EXPECT_EQ(link.Port->Baud(), hub ? 57600u : 28800u);
        // The events from Open are cleared, so the list starts with the request.
        link.Port->ClearEvents();

        Bytes buf(31, 0);
        buf[0] = 1;
        std::uint16_t len = 1;
        const std::uint32_t id = hub ? 0x40000005 : 0x10000005;
        ASSERT_TRUE(link.Channel->DoDataExchange(id, len, buf.data(), 31, 2, 0));
        // The three data bytes of the answer set the reply length.
        EXPECT_EQ(len, 3);

        Bytes expected;
        ASSERT_TRUE(QoBuildRequest(hub, 0x10, id, buf.data(), 1, false, expected));
        // Everything up to the first read, in order.
        std::vector<FakeSerialPort::Event> ev;
        for (const auto& e : link.Port->Events()) {
            if (e.Kind == FakeSerialPort::Op::Read) break;
            ev.push_back(e);
        }
        using Op = FakeSerialPort::Op;
        // Eight steps before the first read; the wake byte is drained before the wait, so the
        // parity switch comes after it has been sent.
        ASSERT_EQ(ev.size(), 8u);
        EXPECT_EQ(ev[0].Kind, Op::Purge);
        EXPECT_EQ(ev[1].Kind, Op::SetParity);
        EXPECT_EQ(ev[1].ParityBit, Parity::Mark);
        EXPECT_EQ(ev[2].Kind, Op::Write);
        EXPECT_EQ(ev[2].Bytes, Bytes{0x10});
        EXPECT_EQ(ev[3].Kind, Op::Drain);
        EXPECT_EQ(ev[4].Kind, Op::Wait);
        // 11 bit times: 382 us at 28800 baud, 191 at 57600.
        EXPECT_EQ(ev[4].Value, hub ? 191u : 382u);
        EXPECT_EQ(ev[5].Kind, Op::SetParity);
        EXPECT_EQ(ev[5].ParityBit, Parity::Space);
        EXPECT_EQ(ev[6].Kind, Op::Write);
        // QoBuildRequest's output without its first byte, the wake byte already written.
        EXPECT_EQ(ev[6].Bytes, Bytes(expected.begin() + 1, expected.end()));
        EXPECT_EQ(ev[7].Kind, Op::Drain);
    }
}

// 256 bytes of 11 bits are 2816 bits; at 28800 baud that is 97.8 ms, counted as 98.
TEST(QoLinkFrame, WriteTimeOutCoversTheFrameTransmission) {
    FakeLink link(false);
    ASSERT_TRUE(link.Channel->Open(false));
    Bytes big(256, 0x5A);
    std::uint16_t count = 256;
    ASSERT_TRUE(link.Channel->WriteData(count, big.data(), 256));
    const auto events = link.Port->Events();
    const auto write = std::find_if(events.begin(), events.end(),
                                    [](const auto& e) { return e.Kind == FakeSerialPort::Op::Write; });
    ASSERT_NE(write, events.end());
    // 256 bytes of 11 bits at 28800 baud take 98 ms; the time-out allows that plus 100 ms.
    EXPECT_GE(write->TimeoutMs, 100 + 98);
}

namespace {

enum class Expect { Ok, Fail };

// Reply builds the bytes from the request, so address and mode match it unless a case changes
// them.
struct ReplyCase {
    const char* Name;
    // The bytes the port delivers after the request (built from it).
    std::function<Bytes(const qorsim::SimRequest&)> Reply;
    Expect Result;
    Bytes Data;  // reply data on success
};

// Appends b to a copy of a; used to put noise or a refused reply ahead of a good one.
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cases shared by both modes, plus two per mode for a mismatched mode or address.
std::vector<ReplyCase> ReplyCases(bool hub) {
    using qorsim::BuildReply;
    // The first byte echoes the request's command 1; six bytes in all, within MaxLen 8.
    const Bytes good = {1, 0x05, 0x00, 0x00, 0x10, 0x15};
    std::vector<ReplyCase> cases = {
        {"clean reply", [=](auto& r) { return FakeLink::Reply(r, good); }, Expect::Ok, good},
        {"stray byte before the reply", [=](auto& r) { return Join({0x02}, FakeLink::Reply(r, good)); }, Expect::Ok,
         good},
        {"garbage that looks like a start",
         [=](auto& r) {
             // The noise must be skipped without losing the reply that follows it.
             return Join({0x33, 0x97, 0x02, 0xFF}, FakeLink::Reply(r, good));
         },
         Expect::Ok, good},
        {"key byte 255 alone", [=](auto& r) { return FakeLink::Reply(r, good, 0xFF); }, Expect::Fail, {}},
        {"key byte 255, then a valid reply",
         [=](auto& r) { return Join(FakeLink::Reply(r, good, 0xFF), FakeLink::Reply(r, good, 0x40)); }, Expect::Ok,
         good},
        {"key byte 254 is valid", [=](auto& r) { return FakeLink::Reply(r, good, 0xFE); }, Expect::Ok, good},
        {"wrong echo",
         [=](auto& r) {
             Bytes d = good;
             // The echo must equal the request's command byte 1, so 2 is refused.
             d[0] = 2;
             return FakeLink::Reply(r, d);
         },
         Expect::Fail,
         {}},
        {"bad check",
         [=](auto& r) {
             Bytes f = FakeLink::Reply(r, good);
             // Flipping the last byte, the check, must make the reply fail.
             f.back() ^= 0x01;
             return f;
         },
         Expect::Fail,
         {}},
        {"flipped data bit",
         [=](auto& r) {
             Bytes f = FakeLink::Reply(r, good);
             // A single bit changed inside the frame is caught by the check.
             f[5] ^= 0x10;
             return f;
         },
         Expect::Fail,
         {}},
        {"dropped byte",
         [=](auto& r) {
             Bytes f = FakeLink::Reply(r, good);
             // Removing one byte shifts everything after it, so the frame no longer checks out.
             f.erase(f.begin() + 4);
             return f;
         },
         Expect::Fail,
         {}},
        {"truncated reply",
         [=](auto& r) {
             Bytes f = FakeLink::Reply(r, good);
             // A reply with its last byte missing is never complete.
             f.pop_back();
             return f;
         },
         Expect::Fail,
         {}},
        {"length 0", [=](auto& r) { return BuildReply(r.Mode, 0x33, r.Address, {}, 0); }, Expect::Fail, {}},
        {"length above MaxLen", [=](auto& r) { return FakeLink::Reply(r, Bytes(9, 1)); }, Expect::Fail, {}},
        {"length of exactly MaxLen", [=](auto& r) { return FakeLink::Reply(r, Bytes(8, 1)); }, Expect::Ok, Bytes(8, 1)},
        {"one data byte, the bare echo", [=](auto& r) { return FakeLink::Reply(r, {1}); }, Expect::Ok, Bytes{1}},
        {"silence", [=](auto&) { return Bytes{}; }, Expect::Fail, {}},
    };
    // 0x0106 has the right low byte, 6 for good, but a non-zero high length byte, which hub mode
    // refuses.
    if (hub) {
        cases.push_back({"high length byte set",
                         [=](auto& r) { return BuildReply(r.Mode, 0x33, r.Address, good, 0x0106); },
                         Expect::Fail,
                         {}});
        cases.push_back({"direct-mode reply to a hub-mode request",
                         [=](auto& r) { return BuildReply(qorsim::LinkMode::Direct, 0x33, r.Address, good); },
                         Expect::Fail,
                         {}});
    } else {
        // Flipping the low address bit changes where the check starts, so an otherwise well-formed
        // reply fails.
        cases.push_back({"check started from another address",
                         [=](auto& r) { return BuildReply(r.Mode, 0x33, r.Address ^ 0x01, good); },
                         Expect::Fail,
                         {}});
        cases.push_back({"hub-mode reply to a direct request",
                         [=](auto& r) { return BuildReply(qorsim::LinkMode::Hub, 0x33, r.Address, good); },
                         Expect::Fail,
                         {}});
    }
    return cases;
}

}  // namespace

TEST(QoLinkFrame, ReplyParserTable) {
    for (bool hub : {false, true}) {
        for (const auto& c : ReplyCases(hub)) {
            SCOPED_TRACE(std::string(hub ? "hub: " : "direct: ") + c.Name);
            FakeLink link(hub);
            Bytes delivered;
            link.Answer = [&](const qorsim::SimRequest& r) {
                delivered = c.Reply(r);
                return std::optional<Bytes>(delivered);
            };
            ASSERT_TRUE(link.Channel->Open(false));
            // MaxLen 8 inside a larger buffer whose tail must stay untouched.
            Bytes buf(16, 0xEE);
            buf[0] = 1;
            std::uint16_t len = 1;
            // MaxLen 8, while the buffer holds 16 bytes.
            const bool ok = link.Channel->DoDataExchange(hub ? 0x40000005 : 0x10000005, len, buf.data(), 8, 2, 0);
            EXPECT_EQ(ok, c.Result == Expect::Ok);
            if (ok) {
                EXPECT_EQ(len, c.Data.size());
                EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), c.Data);
            }
            // The command byte 1 stays in every case: accepted replies echo it and refused ones
            // leave the buffer alone.
            EXPECT_EQ(buf[0], 1);
            // Bytes 8 to 15 keep 0xEE, so nothing is written beyond MaxLen.
            EXPECT_TRUE(std::all_of(buf.begin() + 8, buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
            // Each byte comes from the port once; retries replay the ring.
            EXPECT_LE(link.Port->BytesRead(), delivered.size());
        }
    }
}

TEST(QoLinkFrame, EndlessNoiseEndsWithinTheBound) {
    for (bool hub : {false, true}) {
        FakeLink link(hub);
        std::uint32_t state = 0xC0FFEE;
        ASSERT_TRUE(link.Channel->Open(false));
        link.Port->InputSource = [&](std::uint8_t* data, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                // A linear congruential step; each byte is taken from bits 16 to 23 of the state.
                state = state * 1103515245u + 12345u;
                data[i] = static_cast<std::uint8_t>(state >> 16);
            }
            return n;
        };
        Bytes buf(255, 0);
        buf[0] = 3;
        std::uint16_t len = 1;
        // MaxLen 255 leaves room for any reply, so the byte budget, not the buffer, ends the call.
        EXPECT_FALSE(link.Channel->DoDataExchange(0x10000005, len, buf.data(), 255, 2, 0));
        // At most kQoReplyByteBudget bytes are read, and at least one fewer, so the whole budget
        // is spent before giving up.
        EXPECT_LE(link.Port->BytesRead(), kQoReplyByteBudget);
        EXPECT_GE(link.Port->BytesRead(), kQoReplyByteBudget - 1);
    }
}

TEST(QoLinkFrame, RequestsOutsideTheLimitsSendNothing) {
    FakeLink link(false);
    ASSERT_TRUE(link.Channel->Open(false));
    link.Port->ClearEvents();
    Bytes buf(300, 1);
    std::uint16_t len = 0;
    EXPECT_FALSE(link.Channel->DataExchange(1, len, buf.data(), 255));  // no data
    len = 249;
    EXPECT_FALSE(link.Channel->DataExchange(1, len, buf.data(), 255));  // above 248
    len = 20;
    EXPECT_FALSE(link.Channel->DataExchange(1, len, buf.data(), 10));  // more than the buffer holds
    // None of the three requests reached the port: the limits are checked before anything is
    // written.
    EXPECT_TRUE(link.Port->Events().empty());
}
