// The Sedra packets, node commands and poll records as bytes, on their own.
#include <gtest/gtest.h>

#include <vector>

#include "receivers/sedra/QoSedraPacket.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

}  // namespace

TEST(SedraPacket, RequestCarriesLengthNumberDataAndSum) {
    const Bytes data{0x5A, 0xFF, 0x55};
    // The length byte counts the data plus the number and sum bytes (3 + 2 = 5). The sum is the
    // low byte of length, number and data added together: 0x05 + 0x00 + 0x5A + 0xFF + 0x55 =
    // 0x1B3, so 0xB3.
    EXPECT_EQ(BuildSedraPacket(0, data.data(), data.size()), (Bytes{0x01, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB3}));
    // Without data the packet is the start byte, length 2, the number, and the sum 0x02 + 0x10 =
    // 0x12.
    EXPECT_EQ(BuildSedraPacket(0x10, nullptr, 0), (Bytes{0x01, 0x02, 0x10, 0x12}));
    const Bytes big(253, 0);
    // 253 data bytes would make a 257-byte packet, so nothing is built; 252 give exactly 256.
    EXPECT_TRUE(BuildSedraPacket(0, big.data(), 253).empty());
    EXPECT_EQ(BuildSedraPacket(0, big.data(), 252).size(), 256u);
    EXPECT_EQ(SedraPollRequest(), (Bytes{'Z', 0xFF, 0x55}));
}

TEST(SedraPacket, RepliesAreCheckedByStartNumberLengthAndSum) {
    struct Row {
        const char* Name;
        Bytes Reply;
        std::uint8_t Number;
        std::size_t BufSize;
        TSedraPacketCheck Expect;
        Bytes Data;
    };
    // The number is checked before the sum: "another number" carries the sum that is right for
    // number 1, so only the number is wrong. BufSize limits the data bytes, not the packet, so
    // three data bytes fit a buffer of 3.
    const Row rows[] = {
        {"the example", {0x01, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB3}, 0, 127, TSedraPacketCheck::Ok, {0x5A, 0xFF, 0x55}},
        {"no data", {0x01, 0x02, 0x07, 0x09}, 7, 127, TSedraPacketCheck::Ok, {}},
        {"another number", {0x01, 0x05, 0x01, 0x5A, 0xFF, 0x55, 0xB4}, 0, 127, TSedraPacketCheck::BadNumber, {}},
        {"wrong sum", {0x01, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB2}, 0, 127, TSedraPacketCheck::BadSum, {}},
        {"L below 2", {0x01, 0x01, 0x00, 0x01}, 0, 127, TSedraPacketCheck::BadLength, {}},
        {"L zero", {0x01, 0x00, 0x00, 0x00}, 0, 127, TSedraPacketCheck::BadLength, {}},
        {"more data than the buffer",
         {0x01, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB3},
         0,
         2,
         TSedraPacketCheck::BadLength,
         {}},
        {"exactly the buffer",
         {0x01, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB3},
         0,
         3,
         TSedraPacketCheck::Ok,
         {0x5A, 0xFF, 0x55}},
        {"wrong start", {0x02, 0x05, 0x00, 0x5A, 0xFF, 0x55, 0xB3}, 0, 127, TSedraPacketCheck::BadStart, {}},
        {"cut short", {0x01, 0x05, 0x00, 0x5A, 0xFF}, 0, 127, TSedraPacketCheck::Short, {}},
        {"header only", {0x01, 0x05}, 0, 127, TSedraPacketCheck::Short, {}},
    };
    for (const auto& r : rows) {
        // Seeded with a marker, so a rejected reply can be shown to leave the output untouched.
        Bytes data{0xEE};
        EXPECT_EQ(ParseSedraReply(r.Reply.data(), r.Reply.size(), r.Number, r.BufSize, data), r.Expect) << r.Name;
        if (r.Expect == TSedraPacketCheck::Ok) EXPECT_EQ(data, r.Data) << r.Name;
        else EXPECT_EQ(data, Bytes{0xEE}) << r.Name;  // nothing copied from a bad reply
    }
}

TEST(SedraPacket, NodeCommandsInLongAndShortForm) {
    struct Row {
        std::uint8_t CmdNum, Command, P1, P2;
        bool Long;
        Bytes Expect;
    };
    // Long form: the command number in the high nibble of the second byte, then the command and
    // both parameters. Short form: number and command share the second byte, then P1 and a zero,
    // so only the command's low four bits fit.
    const Row rows[] = {
        {1, 8, 3, 0, true, {'K', 0x10, 8, 3, 0}},              // CheckNode, node type 1
        {1, 8, 3, 0, false, {'K', 0x18, 3, 0}},                // CheckNode, node type 2
        {15, 12, 9, 0, false, {'K', 0xFC, 9, 0}},              // item status, short
        {2, 0x29, 4, 0, true, {'K', 0x20, 0x29, 4, 0}},        // SetNodeType(1)
        {3, 0x11, 0x52, 7, true, {'K', 0x30, 0x11, 0x52, 7}},  // AddNodeObject with the hub
        {4, 7, 0, 0, true, {'K', 0x40, 7, 0, 0}},              // GetFWVer
        {5, 9, 6, 1, false, {'K', 0x59, 6, 0}},                // the short form sends no second parameter
    };
    for (const auto& r : rows) EXPECT_EQ(BuildSedraNodeCommand(r.CmdNum, r.Command, r.P1, r.P2, r.Long), r.Expect);

    // The command number runs from 1 to 15; 15 wraps to 1, and a value outside that range, such as
    // 0 or 200, restarts at 1.
    EXPECT_EQ(NextSedraCmdNum(1), 2);
    EXPECT_EQ(NextSedraCmdNum(14), 15);
    EXPECT_EQ(NextSedraCmdNum(15), 1);
    EXPECT_EQ(NextSedraCmdNum(200), 1);
    EXPECT_EQ(NextSedraCmdNum(0), 1);
}

TEST(SedraPacket, NodeCommandRepliesAndResults) {
    struct Row {
        Bytes Reply;
        std::uint8_t Command;
        bool Accepted;
        std::uint8_t Result;
    };
    // A reply is accepted when it starts with 'O', has at least three bytes, its second byte's low
    // nibble matches the command's and its third byte is 0. The result is then 0; a matching
    // refusal gives its fourth byte, and anything else gives 10.
    const Row rows[] = {
        {{'O', 0x18, 0, 0}, 8, true, 0},
        {{'O', 0x38, 0}, 8, true, 0},
        {{'O', 0x09, 0, 0}, 0x29, true, 0},   // 0x29 is answered by its low four bits
        {{'O', 0x11, 2, 7}, 0x11, false, 7},  // refused: the fourth byte is the result
        {{'O', 0x11, 2}, 0x11, false, 10},    // refused without a code
        {{'O', 0x12, 0, 0}, 1, false, 10},    // another command's reply
        {{'X', 0x11, 0, 0}, 1, false, 10},
        {{'O', 0x11}, 1, false, 10},
        {{}, 1, false, 10},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(IsSedraCommandAccepted(r.Reply.data(), r.Reply.size(), r.Command), r.Accepted);
        EXPECT_EQ(SedraCommandResult(r.Reply.data(), r.Reply.size(), r.Command), r.Result);
    }
}

TEST(SedraPacket, FirmwareVersionAndDate) {
    struct Row {
        std::uint8_t B3, B4, Version;
        double Date;
    };
    // The high nibble of B3 is the version and the low nibble the month, with 0 and 13 read as
    // January. The year is 1920 + B4, and the date is the first day of that month as a day count.
    const Row rows[] = {
        {0x35, 95, 3, 34820.0},                             // May 1995
        {0x3C, 5, 3, 9467.0},                               // December 1925
        {0x3D, 5, 3, 9133.0},                               // month 13 reads as January
        {0x30, 5, 3, 9133.0},                               // month 0 too
        {0xF1, 90, 15, 32874.0}, {0x01, 255, 0, 100444.0},  // 1920 + 255
    };
    for (const auto& r : rows) {
        std::uint8_t v = 0;
        double d = 0;
        DecodeSedraFWVer(r.B3, r.B4, v, d);
        EXPECT_EQ(v, r.Version);
        EXPECT_EQ(d, r.Date) << int(r.B3) << " " << int(r.B4);
    }
}

TEST(SedraPacket, PollRepliesGiveWholeRecordsOnly) {
    // After 'D' come four-byte records. The first byte gives the node and whether this is a node
    // record, then comes the address. The third byte holds the class in its high nibble and the
    // kind in its low nibble. The fourth holds the loop bits with loop 1 in bit 7, which LoopBits
    // turns into bit 0 (0xA0 gives 0x05).
    const Bytes nine{'D', 0x01, 0x0A, 0x20, 0xA0, 0x32, 0x00, 0xF3, 0x30};
    auto recs = DecodeSedraPollReply(nine.data(), nine.size());
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].Node(), 1);
    EXPECT_FALSE(recs[0].IsNodeRecord());
    EXPECT_EQ(recs[0].Address(), 0x0A);
    EXPECT_EQ(recs[0].Class(), 2);
    EXPECT_EQ(recs[0].Kind(), 0);
    EXPECT_EQ(recs[0].LoopBits(), 0x05);  // loops 1 and 3
    EXPECT_TRUE(recs[0].HasLoop(1));
    EXPECT_FALSE(recs[0].HasLoop(2));
    EXPECT_TRUE(recs[0].HasLoop(3));
    EXPECT_TRUE(recs[1].IsNodeRecord());
    EXPECT_EQ(recs[1].Node(), 2);
    EXPECT_EQ(recs[1].Class(), 15);
    EXPECT_EQ(recs[1].Kind(), 3);

    // Only whole records count: 8 bytes are 'D' plus one record and three spare bytes, 5 bytes are
    // exactly one record, and 4 bytes hold none.
    EXPECT_EQ(DecodeSedraPollReply(nine.data(), 8).size(), 1u);
    EXPECT_EQ(DecodeSedraPollReply(nine.data(), 5).size(), 1u);
    EXPECT_TRUE(DecodeSedraPollReply(nine.data(), 4).empty());
    const Bytes other{'E', 1, 2, 3, 4};
    EXPECT_TRUE(DecodeSedraPollReply(other.data(), other.size()).empty());
    // Anything not starting with 'D', and an empty or null reply, gives no records.
    EXPECT_TRUE(DecodeSedraPollReply(nullptr, 0).empty());
}
