// The base-station message decoder, the serial line assembler and the
// datagram gate, on their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "receivers/tarvo/QoTarvoProtocol.h"
#include "tests/sim/receivers/SimTarvoStation.h"

using namespace qorsim;

namespace {

// Decodes with the given dialect and checks the result code, streaming the message into any
// failure so that a failing row names itself. The message is returned even when the result
// differs, so the caller's field checks still run on what was filled.
TTarvoMessage Decode(const std::string& msg, TTarvoDialect d = TTarvoDialect::Tarvo,
                     TTarvoDecode expect = TTarvoDecode::Ok) {
    TTarvoMessage m;
    EXPECT_EQ(DecodeTarvoMessage(msg, d, m), expect) << msg;
    return m;
}

}  // namespace

TEST(TarvoProtocol, ChecksumIsXmodemOfTheBody) {
    // TarvoChecksum runs over the body text, and TarvoSeal appends it as four upper-case hex
    // digits. So "123456789" with 0x31C3 gives "12345678931C3".
    EXPECT_EQ(TarvoChecksum("123456789"), 0x31C3);
    EXPECT_EQ(TarvoSeal("123456789"), "12345678931C3");
}

TEST(TarvoProtocol, BaseStationMessagesDecodeByTypeAndSubtype) {
    // Each row gives a message that TarvoBaseStation builds from a type, a subtype and optional
    // data digits, along with the flags and values it must decode to.
    struct Row {
        std::string Msg;
        bool KeepAlive, Raw, Flag;
        int V1, V2, V3;
    };
    // Only type 0 subtype 0 is a keep-alive that raises no raw event. Every other row still
    // decodes as a base-station message with the raw flag set, including type 9 subtype 9, which
    // carries no data and leaves every value zero.
    const Row rows[] = {
        {TarvoBaseStation(0, 0), true, false, false, 0, 0, 0},
        {TarvoBaseStation(0, 1), false, true, false, 0, 0, 0},
        {TarvoBaseStation(0, 2, "1"), false, true, true, 0, 0, 0},
        {TarvoBaseStation(0, 2, "2"), false, true, false, 0, 0, 0},
        {TarvoBaseStation(1, 0, "7F"), false, true, false, 0x7F, 0, 0},
        {TarvoBaseStation(2, 0, "012A"), false, true, true, 0x2A, 0, 0},
        {TarvoBaseStation(2, 1, "F005"), false, true, false, 5, 0, 0},
        {TarvoBaseStation(2, 2, "C81E03"), false, true, false, 0xC8, 0x1E, 3},
        {TarvoBaseStation(3, 0, "6402"), false, true, false, 0x64, 2, 0},
        {TarvoBaseStation(3, 1, "41"), false, true, false, 0x41, 0, 0},
        {TarvoBaseStation(9, 9), false, true, false, 0, 0, 0},
    };
    // Decode expects Ok, so a row that fails to parse is reported there with its message. The
    // field checks below then run on whatever it returned.
    for (const auto& r : rows) {
        const auto m = Decode(r.Msg);
        EXPECT_EQ(m.Kind, TTarvoMsgKind::BaseStation) << r.Msg;
        EXPECT_EQ(m.KeepAlive, r.KeepAlive) << r.Msg;
        EXPECT_EQ(m.RaiseRaw, r.Raw) << r.Msg;
        EXPECT_EQ(m.BaseStation.Flag, r.Flag) << r.Msg;
        EXPECT_EQ(m.BaseStation.Value1, r.V1) << r.Msg;
        EXPECT_EQ(m.BaseStation.Value2, r.V2) << r.Msg;
        EXPECT_EQ(m.BaseStation.Value3, r.V3) << r.Msg;
    }
}

TEST(TarvoProtocol, ObjectClassesDecodeTheirFieldsAtTheirPositions) {
    auto m = Decode(TarvoClass1(0x12AB, 5, {0x123, 0, 0x45, 0x0678}, {0x3FF, 0, 0x0F, 0xFFFF}, 9));
    EXPECT_EQ(m.Kind, TTarvoMsgKind::Packet);
    EXPECT_EQ(m.ReceiveLevel, 9);
    EXPECT_EQ(m.ReceiverNum, 1);
    EXPECT_EQ(m.LineNum, 2);
    EXPECT_EQ(m.Account, 0x12AB);
    EXPECT_EQ(m.PacketNum, 5);
    // For classes 1, 2, 3 and 7 the decoded mode equals the class number; class 15 below decodes
    // as mode 4.
    EXPECT_EQ(m.Current.Mode, 1);
    EXPECT_EQ(+m.Current.Code, 0x123);
    EXPECT_EQ(+m.Current.Arg1, 0x45);
    EXPECT_EQ(+m.Current.Arg2, 0x678);
    EXPECT_EQ(+m.Previous.Code, 0x3FF);
    EXPECT_EQ(+m.Previous.Arg1, 0x0F);
    EXPECT_EQ(+m.Previous.Arg2, 0xFFFF);

    m = Decode(TarvoClass2(0x0102, {2, 0, 3, 0x44}, {1, 0, 4, 0x55}));
    // Class 2 decodes as LastMessage rather than Packet, and its builder takes no packet number.
    EXPECT_EQ(m.Kind, TTarvoMsgKind::LastMessage);
    EXPECT_EQ(m.Account, 0x0102);
    EXPECT_EQ(m.Current.Mode, 2);
    EXPECT_EQ(+m.Current.Code, 2);
    EXPECT_EQ(+m.Current.Arg1, 3);
    EXPECT_EQ(+m.Current.Arg2, 0x44);
    EXPECT_EQ(+m.Previous.Code, 1);
    EXPECT_EQ(+m.Previous.Arg2, 0x55);

    m = Decode(TarvoClass3(0xBEEF, 0x21, {0xA, 0, 0xB, 0xCD}, {1, 0, 2, 3}));
    EXPECT_EQ(m.Account, 0xBEEF);
    EXPECT_EQ(m.PacketNum, 0x21);
    EXPECT_EQ(m.Current.Mode, 3);
    EXPECT_EQ(+m.Current.Code, 0xA);
    EXPECT_EQ(+m.Current.Arg1, 0xB);
    EXPECT_EQ(+m.Current.Arg2, 0xCD);
    EXPECT_EQ(+m.Previous.Arg2, 3);

    m = Decode(TarvoClass7(0x7E, 3, 0x15, 0x0A));
    EXPECT_EQ(m.Account, 0x7E);
    EXPECT_EQ(m.PacketNum, 3);
    // The class-7 builder takes only one code for each event, with no arguments.
    EXPECT_EQ(+m.Current.Code, 0x15);
    EXPECT_EQ(+m.Previous.Code, 0x0A);
    EXPECT_EQ(m.Current.Mode, 7);

    // Class 15 takes its account low byte first: digits 3412 give 0x1234.
    const std::string c15 = TarvoClass15(0x1234, 9, {5, 6, 7, 0x89AB, 0xC}, {1, 2, 3, 4, 5});
    EXPECT_EQ(c15.substr(14, 4), "3412");
    m = Decode(c15);
    EXPECT_EQ(m.Account, 0x1234);
    EXPECT_EQ(m.Current.Mode, 4);
    EXPECT_EQ(+m.Current.Rank, 6);
    EXPECT_EQ(+m.Current.Arg2, 0x89AB);
    EXPECT_EQ(+m.Current.Arg3, 0xC);
    EXPECT_EQ(+m.Previous.Arg3, 5);

    m = Decode(TarvoPima(0x123, 0x05, 0x1AB, /*line*/ 7, /*receiver*/ 3));
    EXPECT_EQ(m.Kind, TTarvoMsgKind::Pima);
    EXPECT_EQ(m.Account, 0x123);
    EXPECT_EQ(m.Station, 5);
    EXPECT_EQ(m.EventCode, 0x1AB);
    EXPECT_EQ(m.LineNum, 7);
    EXPECT_EQ(m.ReceiverNum, 3);
    // A PIMA message raises a raw event, unlike the ignored GPS subtypes below.
    EXPECT_TRUE(m.RaiseRaw);
}

TEST(TarvoProtocol, GpsMessages) {
    auto m = Decode(TarvoGpsCoordinates(0x0042, 7, 0x1234, 0x4C4B40, 0x1E8480, 3, 4));
    EXPECT_EQ(m.Kind, TTarvoMsgKind::Gps);
    EXPECT_EQ(m.Gps.Subtype, 0x40);
    // The hex coordinates are scaled by 100000: 0x4C4B40 is 5000000 and gives 50.0, and 0x1E8480
    // is 2000000 and gives 20.0.
    EXPECT_DOUBLE_EQ(+m.Gps.Latitude, 50.0);
    EXPECT_DOUBLE_EQ(+m.Gps.Longitude, 20.0);
    EXPECT_EQ(+m.Gps.Time, 0x1234);
    EXPECT_EQ(m.Gps.Param1, 3);
    EXPECT_EQ(m.Gps.Param2, 4);
    // All 16 digits, taken as an unsigned 64-bit number.
    m = Decode(TarvoGpsDriverID(0x42, 8, 1, 0xFEDCBA9876543210ull, 9));
    EXPECT_EQ(static_cast<std::uint64_t>(m.Gps.DriverID), 0xFEDCBA9876543210ull);
    EXPECT_EQ(m.Gps.Param1, 9);
    m = Decode(TarvoGpsSensor(0x42, 9, 2, 0xE));
    EXPECT_EQ(m.Gps.Param1, 0xE);
    // Other subtypes are ignored, and so is all of class 15 but subtype 2.
    const std::string other = TarvoSeal(TarvoHead(4) + "43" + "0042" + "01");
    EXPECT_EQ(Decode(other).Kind, TTarvoMsgKind::Ignored);
    EXPECT_FALSE(Decode(other).RaiseRaw);
    // A class-15 message built with 3 as its last argument decodes as Ignored, while the one built
    // above without it decodes fully.
    EXPECT_EQ(Decode(TarvoClass15(1, 1, {}, {}, 3)).Kind, TTarvoMsgKind::Ignored);
    // A class-6 message is ignored whatever its body.
    EXPECT_EQ(Decode(TarvoSeal(TarvoHead(6) + "12")).Kind, TTarvoMsgKind::Ignored);
}

TEST(TarvoProtocol, TarvoFlexIgnoresGpsAndClass15AndTakesPimaAsMode12) {
    const auto flex = TTarvoDialect::TarvoFlex;
    EXPECT_EQ(Decode(TarvoGpsSensor(0x42, 9, 2, 1), flex).Kind, TTarvoMsgKind::Ignored);
    EXPECT_FALSE(Decode(TarvoGpsSensor(0x42, 9, 2, 1), flex).RaiseRaw);
    EXPECT_EQ(Decode(TarvoClass15(1, 1, {1}), flex).Kind, TTarvoMsgKind::Ignored);
    // Only in TarvoFlex does the decoder settle the PIMA mode itself.
    EXPECT_EQ(Decode(TarvoPima(1, 0, 7), flex).Current.Mode, 12);
    EXPECT_EQ(Decode(TarvoPima(1, 0, 7)).Current.Mode, 0);  // Tarvo decides 10 or 11 by the object
}

TEST(TarvoProtocol, BadFramesAndBadFields) {
    const std::string good = TarvoClass1(1, 1, {0x100, 0, 0, 1});
    std::string wrongCrc = good;
    // Flips the last checksum digit between '0' and '1', so exactly one digit is wrong whatever it
    // was.
    wrongCrc.back() = wrongCrc.back() == '0' ? '1' : '0';
    // The last four characters are the checksum, so cutting them and sealing again keeps the same
    // body. Passing true asks TarvoSeal for lower-case digits, which the decoder accepts.
    std::string lowerCrc = TarvoSeal(good.substr(0, good.size() - 4), true);
    // A NUL inside: the string checksum would stop there and pass the rest
    // unchecked; a checksum over every byte does not help it either.
    const std::string withNul = std::string("AA001201") + '\0' + "FF";
    const std::string nul = withNul + TarvoHex(TarvoChecksum(withNul), 4);
    const std::string nulTail = TarvoSeal(withNul);

    struct Row {
        std::string Name;
        std::string Msg;
        TTarvoDecode Result;
    };
    // Each malformed message is paired with its result: BadFrame for framing and checksum errors,
    // and BadFields for a valid frame whose fields cannot be read.
    const Row rows[] = {
        {"good", good, TTarvoDecode::Ok},
        {"checksum in lower case", lowerCrc, TTarvoDecode::Ok},
        {"one wrong checksum digit", wrongCrc, TTarvoDecode::BadFrame},
        {"AA at position 2", TarvoSeal("xAA1000000001"), TTarvoDecode::BadFrame},
        {"no AA", TarvoSeal("AB10000000"), TTarvoDecode::BadFrame},
        {"empty", "", TTarvoDecode::BadFrame},
        {"only a checksum", TarvoSeal("AA"), TTarvoDecode::BadFrame},
        {"head runs into the checksum", TarvoSeal("AA100"), TTarvoDecode::BadFrame},
        {"NUL byte", nul, TTarvoDecode::BadFrame},
        {"NUL byte, checksum over all bytes", nulTail, TTarvoDecode::BadFrame},
        {"checksum not hex", good.substr(0, good.size() - 1) + "G", TTarvoDecode::BadFrame},
        {"class digit not hex", TarvoSeal("AAG1000000"), TTarvoDecode::BadFrame},
        {"sign in a field", TarvoSeal(TarvoHead(1) + "00+001" + good.substr(12, good.size() - 16)),
         TTarvoDecode::BadFields},
        {"space in a field", TarvoSeal(TarvoHead(1) + "00 001" + good.substr(12, good.size() - 16)),
         TTarvoDecode::BadFields},
        {"0x prefix", TarvoSeal(TarvoHead(1) + "000x01" + good.substr(12, good.size() - 16)), TTarvoDecode::BadFields},
        // The class-1 fields end at 32; a message one short would read its
        // checksum digits as data.
        {"short class 1", TarvoSeal(good.substr(0, 31)), TTarvoDecode::BadFields},
        {"exact class 1", TarvoSeal(good.substr(0, 32)), TTarvoDecode::Ok},
        {"longer than its fields", TarvoSeal(good.substr(0, 32) + "ZZ"), TTarvoDecode::Ok},
        {"keep-alive without subtype", TarvoSeal(TarvoHead(0) + "0"), TTarvoDecode::BadFields},
        {"tamper without its digit", TarvoSeal(TarvoHead(0) + "02"), TTarvoDecode::BadFields},
        {"short PIMA", TarvoSeal(TarvoHead(5) + "0010012"), TTarvoDecode::BadFields},
        {"short GPS driver ID", TarvoSeal(TarvoHead(4) + "41000101000" + std::string(15, 'F')),
         TTarvoDecode::BadFields},
    };
    // Every row uses the Tarvo dialect. The message state is checked only for BadFields, where
    // decoding must leave Kind at Ignored and RaiseRaw false.
    for (const auto& r : rows) {
        TTarvoMessage m;
        EXPECT_EQ(DecodeTarvoMessage(r.Msg, TTarvoDialect::Tarvo, m), r.Result) << r.Name;
        if (r.Result == TTarvoDecode::BadFields) {
            EXPECT_EQ(m.Kind, TTarvoMsgKind::Ignored) << r.Name;
            EXPECT_FALSE(m.RaiseRaw) << r.Name;
        }
    }
}

TEST(TarvoProtocol, HexFieldsTakeDigitsOnlyAndStopBeforeTheChecksum) {
    const std::string msg =
        "AA1aF9"
        "0000";  // 6 characters, then 4 of checksum
    // Positions are one-based with both ends inclusive: 3 to 6 takes "1aF9", and lower-case digits
    // are accepted.
    EXPECT_EQ(TarvoHexField(msg, 3, 6), 0x1AF9u);
    EXPECT_EQ(TarvoHexField(msg, 4, 4), 0xAu);
    // The last four characters hold the checksum, so in this ten-character message position 6 is
    // the last one a field may reach.
    EXPECT_FALSE(TarvoHexField(msg, 6, 7));  // reaches into the checksum
    EXPECT_EQ(TarvoHexField(msg, 1, 2), 0xAAu);
    // Position 0 lies outside the one-based range.
    EXPECT_FALSE(TarvoHexField(msg, 0, 1));
    // A two-character string has no room for its four checksum characters, so no position in it
    // can be read.
    EXPECT_FALSE(TarvoHexField("AB", 1, 1));
}

// ---- line assembler ----------------------------------------------------------

namespace {

struct Assembled {
    std::vector<std::string> Lines;  // "!" stands for an overlong line
};

// Feeds the bytes one at a time and reads Line() right after a Line result, before the next byte
// goes in. Overlong lines are recorded as "!", so lines and drops stay in their order.
Assembled Assemble(TTarvoLineAssembler& a, const std::string& bytes) {
    Assembled out;
    for (const char c : bytes) {
        switch (a.Feed(static_cast<std::uint8_t>(c))) {
            case TTarvoLineAssembler::Result::Line: out.Lines.push_back(a.Line()); break;
            case TTarvoLineAssembler::Result::Overlong: out.Lines.push_back("!"); break;
            case TTarvoLineAssembler::Result::None: break;
        }
    }
    return out;
}

}  // namespace

// Only the pair CR LF ends a line: a lone CR or LF stays in the line's text, and bytes with no
// closing CR LF produce nothing.
TEST(TarvoLineAssembler, LinesEndOnlyAtCrLf) {
    struct Row {
        std::string Bytes;
        std::vector<std::string> Lines;
    };
    const Row rows[] = {
        {"abc\r\n", {"abc"}},     {"abc\r\ndef\r\n", {"abc", "def"}},
        {"ab\nc\r\n", {"ab\nc"}},  // LF without CR does not end a line
        {"\nabc\r\n", {"\nabc"}},  // LF after an empty line is a byte of the line
        {"\r\n", {""}},            // a lone CR LF ends a line of nothing
        {"a\r\r\n", {"a\r"}},     {"abc\r", {}},
    };
    for (const auto& r : rows) {
        TTarvoLineAssembler a;
        EXPECT_EQ(Assemble(a, r.Bytes).Lines, r.Lines);
    }
    // The same bytes in pieces give the same lines.
    TTarvoLineAssembler a;
    // The assembler keeps its state between Feed calls, so a CR at the end of one chunk still
    // pairs with the LF at the start of the next.
    EXPECT_TRUE(Assemble(a, "ab").Lines.empty());
    EXPECT_TRUE(Assemble(a, "c\r").Lines.empty());
    EXPECT_EQ(Assemble(a, "\nx").Lines, std::vector<std::string>{"abc"});
}

TEST(TarvoLineAssembler, AnOverlongLineIsDroppedUpToTheNextCrLf) {
    const std::size_t max = TTarvoLineAssembler::kMaxLine;
    TTarvoLineAssembler a;
    // The longest line taken: max - 1 bytes (its CR is the max-th).
    auto out = Assemble(a, std::string(max - 1, 'x') + "\r\n");
    ASSERT_EQ(out.Lines.size(), 1u);
    EXPECT_EQ(out.Lines[0].size(), max - 1);

    // max bytes without CR LF: dropped, with CR LFs inside broken apart by
    // lone bytes, until the next CR LF, which ends it once; then as usual.
    out = Assemble(a, std::string(max, 'y') + "zz\r" + "q\n" + std::string(10000, 'w') + "\r\n" + "next\r\n");
    // Once max bytes have gone by, the line is reported overlong once. "zz\r", "q\n" and the 10000
    // 'w' are discarded as the same line, and the CR LF after them ends the drop, so "next" is the
    // first line taken again.
    EXPECT_EQ(out.Lines, (std::vector<std::string>{"!", "next"}));

    // The CR of the ending pair may be the byte that crossed the limit.
    out = Assemble(a, std::string(max, 'y') + "\r\nafter\r\n");
    // The same assembler serves all three cases, so each drop must leave it ready for a normal
    // line.
    EXPECT_EQ(out.Lines, (std::vector<std::string>{"!", "after"}));
}

// ---- datagrams -------------------------------------------------------------

TEST(TarvoDatagram, PacketIdMonitorByteAndRetransmission) {
    using A = TTarvoDatagramAction;
    // Each row holds the datagram bytes, the last acknowledged packet ID, and the expected action,
    // ID and text.
    struct Row {
        std::string Name;
        std::vector<std::uint8_t> Bytes;
        std::uint16_t Last;
        A Action;
        std::uint16_t ID;
        std::string Text;
    };
    // The receiver's own monitor byte, passed as ClassifyTarvoDatagram's third argument.
    const std::uint8_t mon = 0x21;
    // Bytes 0 and 1 are the packet ID, high byte first (0x01, 0x03 is 0x0103), and byte 2 is the
    // monitor byte; fewer than two bytes drop. A bare ID is a keep-alive when it is 0 or the last
    // ID, and dropped otherwise. With our monitor byte a new ID is parsed with the rest as text
    // and the last ID is re-acknowledged, while a foreign monitor byte drops.
    const Row rows[] = {
        {"empty", {}, 0, A::Drop, 0, ""},
        {"one byte", {0x00}, 0, A::Drop, 0, ""},
        {"bare keep-alive", {0x00, 0x00}, 0, A::KeepAlive, 0, ""},
        {"bare last ID", {0x01, 0x02}, 0x0102, A::KeepAlive, 0x0102, ""},
        {"bare other ID", {0x01, 0x03}, 0x0102, A::Drop, 0x0103, ""},
        {"keep-alive with our monitor byte", {0x00, 0x00, mon}, 5, A::KeepAlive, 0, ""},
        {"keep-alive with a foreign monitor byte", {0x00, 0x00, 0x22}, 5, A::Drop, 0, ""},
        {"new datagram", {0x01, 0x03, mon, 'A', 'A'}, 0x0102, A::Parse, 0x0103, "AA"},
        {"new datagram, empty text", {0x01, 0x03, mon}, 0x0102, A::Parse, 0x0103, ""},
        {"foreign monitor byte", {0x01, 0x03, 0x20, 'A'}, 0x0102, A::Drop, 0x0103, ""},
        {"retransmission", {0x01, 0x02, mon, 'A'}, 0x0102, A::Reack, 0x0102, ""},
        {"foreign retransmission", {0x01, 0x02, 0x00, 'A'}, 0x0102, A::Drop, 0x0102, ""},
    };
    for (const auto& r : rows) {
        const auto d = ClassifyTarvoDatagram(r.Bytes.data(), r.Bytes.size(), mon, r.Last);
        EXPECT_EQ(d.Action, r.Action) << r.Name;
        // Drop rows still list an ID, but it is not compared.
        if (r.Action != A::Drop) {
            EXPECT_EQ(+d.PacketID, r.ID) << r.Name;
        }
        // In these rows the text is empty for every action but Parse.
        EXPECT_EQ(std::string(d.Text), r.Text) << r.Name;
    }
    std::uint8_t ack[2];
    // TarvoAck writes the ID high byte first, the same order the datagram header uses.
    TarvoAck(0xABCD, ack);
    EXPECT_EQ(ack[0], 0xAB);
    EXPECT_EQ(ack[1], 0xCD);
}
