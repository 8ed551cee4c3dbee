/*
 * Tests the memory stream: integers are written little-endian, a true Bool32 is four 0xFF bytes,
 * and a text is a 32- or 16-bit count of UTF-16 units followed by those units. Each value reads
 * back as written. Reads past the end or past a text's count throw, and a write past the end fills
 * the gap with zeros.
 */
#include "core/QoStream.h"

#include <gtest/gtest.h>

TEST(QoStream, IntegersAndTextsAreLittleEndianAndRoundTrip) {
    TQoMemoryStream s;
    s.WriteU8(0xAB);
    s.WriteU16(0x1234);
    s.WriteU32(0xDEADBEEF);
    s.WriteBool32(true);
    s.WriteText32(u"Ab");
    s.WriteText16(u"\u0416");
    // "Ab" gives count 2 as four bytes then 'A',0,'b',0; U+0416 gives count 1 as two bytes then
    // 0x16,0x04.
    const std::vector<std::uint8_t> expected = {0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF, 2,
                                                0,    0,    0,    'A',  0,    'b',  0,    1,    0,    0x16, 0x04};
    EXPECT_EQ(s.Bytes(), expected);
    s.SetPosition(0);
    EXPECT_EQ(s.ReadU8(), 0xAB);
    EXPECT_EQ(s.ReadU16(), 0x1234);
    EXPECT_EQ(s.ReadU32(), 0xDEADBEEFu);
    EXPECT_TRUE(s.ReadBool32());
    EXPECT_EQ(s.ReadText32(), u"Ab");
    EXPECT_EQ(s.ReadText16(), u"\u0416");
    EXPECT_EQ(s.Remaining(), 0u);
    EXPECT_THROW(s.ReadU8(), EQoStreamError);
}

TEST(QoStream, TextCountBeyondTheDataIsRefusedBeforeAllocating) {
    // A count of 0x7FFFFFFF units with only two bytes behind it must throw rather than reserve
    // room for the text.
    TQoMemoryStream s({0xFF, 0xFF, 0xFF, 0x7F, 'A', 0});
    EXPECT_THROW(s.ReadText32(), EQoStreamError);
    TQoMemoryStream t({3, 0, 'A', 0, 'B', 0, 'C', 0});
    EXPECT_THROW(t.ReadText16(2), EQoStreamError);  // over the caller's cap
}

TEST(QoStream, WritePastTheEndFillsWithZeros) {
    TQoMemoryStream s;
    s.SetPosition(3);
    s.WriteU8(7);
    EXPECT_EQ(s.Bytes(), (std::vector<std::uint8_t>{0, 0, 0, 7}));
    std::uint8_t b[2];
    s.SetPosition(10);
    // The position is past the four bytes held, so nothing is read and nothing throws.
    EXPECT_EQ(s.ReadSome(b, 2), 0u);
}
