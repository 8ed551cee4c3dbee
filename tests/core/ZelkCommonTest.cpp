/*
 * Checks the Zelk helpers against fixed expectations. One test covers the 32-bit UID builders for
 * every source kind and the accessors that split a UID into kind, object and sub fields. Another
 * covers how the panel device status is folded from four alarm masks. A third covers the exact
 * byte layout of the status and event records written to a memory stream, then reads them back in
 * the same order until the stream runs out.
 */
#include "receivers/ZelkCommon.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Copies a field of a packed record, which gtest must not bind by reference.
template <typename T>
T Val(T value) {
    return value;
}

// Returns the UID's bytes with the most significant first, so each expected array reads like the
// hex number written left to right.
std::array<std::uint8_t, 4> TopDown(std::uint32_t uid) {
    return {static_cast<std::uint8_t>(uid >> 24), static_cast<std::uint8_t>(uid >> 16),
            static_cast<std::uint8_t>(uid >> 8), static_cast<std::uint8_t>(uid)};
}

using B = std::array<std::uint8_t, 4>;

TEST(ZelkUID, EverySource) {
    struct Case {
        const char* what;
        std::uint32_t uid;
        B bytes;
    };
    const Case cases[] = {
        {"Vistor zone 5", ZelkCoreUID(0x18AB1234, 5), B{0x12, 0x12, 0x34, 0x05}},
        {"Vistor panel", ZelkCoreUID(0x18AB1234), B{0x12, 0x12, 0x34, 0x00}},
        {"Pelna zone 200", ZelkCoreUID(0x1030BEEF, 200), B{0x11, 0xBE, 0xEF, 200}},
        {"hub ignores a zone", ZelkCoreUID(0x40000102, 7), B{0x10, 0x01, 0x02, 0x00}},
        {"power supply", ZelkCoreUID(0x60FF0304, 9), B{0x13, 0x03, 0x04, 0x00}},
        {"other family", ZelkCoreUID(0x20001234, 1), B{0, 0, 0, 0}},
        {"Tarvo sub 7 of object 300, channel 2", ZelkTarvoUID(2, 300, 7), B{0x21, 0x01, 0x2C, 0x07}},
        {"Tarvo channel 16", ZelkTarvoUID(16, 1), B{0x2F, 0x00, 0x01, 0x00}},
        {"Tarvo channel 17 comes round to channel 1", ZelkTarvoUID(17, 1), B{0x20, 0x00, 0x01, 0x00}},
        {"TarvoFlex", ZelkTarvoFlexUID(3, 0xABCD), B{0x52, 0xAB, 0xCD, 0x00}},
        {"Nesk", ZelkNeskUID(1, 0x0102, 3), B{0x30, 0x01, 0x02, 0x03}},
        {"IP hub", ZelkIPHubUID(0x0506), B{0x40, 0x05, 0x06, 0x00}},
        {"device 4 behind IP hub", ZelkIPHubUID(0x0506, 4), B{0x40, 0x05, 0x06, 0x04}},
        {"IP object 12", ZelkIPObjectUID(12), B{0x41, 0x00, 0x0C, 0x00}},
        {"IP sub-object", ZelkIPObjectUID(12, 2), B{0x41, 0x00, 0x0C, 0x02}},
        {"Bolva channel 5", ZelkBolvaUID(5, 77), B{0x64, 0x00, 77, 0x00}},
        {"Sedra object 9 of node 3, channel 1", ZelkSedraUID(1, 3, 9), B{0x70, 0x03, 0x09, 0x00}},
        {"Sedra sub-object", ZelkSedraUID(4, 0xFE, 0x10, 0x22), B{0x73, 0xFE, 0x10, 0x22}},
    };
    // The description is streamed into the failure message so a failing row names its case.
    for (const auto& c : cases) EXPECT_EQ(TopDown(c.uid), c.bytes) << c.what;

    const std::uint32_t uid = ZelkTarvoUID(2, 300, 7);
    // Traced on the row above, bytes 0x21 0x01 0x2C 0x07: the kind is the top byte, the object is
    // the middle two bytes (0x012C = 300) and the sub is the low byte.
    EXPECT_EQ(ZelkUIDKind(uid), 0x21);
    EXPECT_EQ(ZelkUIDObject(uid), 300);
    EXPECT_EQ(ZelkUIDSub(uid), 7);
}

TEST(ZelkStatus, PanelDevStatusFromAlarmMasks) {
    struct Case {
        std::uint8_t level1, level2, trouble, warning;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {0x00, 0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x04, 0x00, 0x00, 0x02},
        {0x00, 0x00, 0x08, 0x00, 0x04}, {0x00, 0x00, 0x00, 0x40, 0x08}, {0xB2, 0x00, 0x00, 0x00, 0x00},
        {0xFF, 0x00, 0x00, 0x00, 0x0F}, {0x01, 0x04, 0x08, 0x40, 0x0F},
    };
    for (const auto& c : cases) {
        TQoStatusData st{};
        st.AlarmLevel1Status.AlarmMask = c.level1;
        st.AlarmLevel2Status.AlarmMask = c.level2;
        st.TroubleStatus.AlarmMask = c.trouble;
        st.WarningStatus.AlarmMask = c.warning;
        // Each mask that holds the bit used in its row (0x01, 0x04, 0x08 or 0x40) sets one result
        // bit, from level 1 at 0x01 up to warning at 0x08. A level-1 mask of 0xB2 shares none of
        // these bits and gives 0, so a nonzero mask alone is not enough.
        EXPECT_EQ(ZelkPanelDevStatus(st), c.expected)
            << int(c.level1) << " " << int(c.level2) << " " << int(c.trouble) << " " << int(c.warning);
    }
}

TEST(ZelkRecords, StreamLayout) {
    TQoMemoryStream s;
    TZelkPrevStatusExt prev;
    prev.Status.DevStatus = 0x0A;
    prev.Status.ZoneOnGuardMask[0] = 0x11;
    prev.Status.LoopOnGuardMask[7] = 0x22;
    prev.Status.LoopAlarmMask[0] = 0x33;
    prev.Status.LoopFailureMask[7] = 0x44;
    prev.StatusDate = 45000.5;
    WriteZelkPrevStatusExt(s, prev);
    // 41 bytes: DevStatus at 0, then four 8-byte masks starting at offsets 1, 9, 17 and 25, then
    // the 8-byte date at 33..40. That places LoopOnGuardMask[7] at 16 and LoopFailureMask[7] at
    // 32.
    ASSERT_EQ(s.Size(), 41u);
    const auto& b = s.Bytes();
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 0x11);
    EXPECT_EQ(b[16], 0x22);
    EXPECT_EQ(b[17], 0x33);
    EXPECT_EQ(b[32], 0x44);
    // The double is written least significant byte first, so its top byte lands last, at offset
    // 40.
    EXPECT_EQ(b[40], 0x40);  // top byte of the double

    TZelkEventMsg msg{0x11223344, 0x0102, 0, 5, 6, 0};
    WriteZelkEventMsg(s, msg);
    TZelkEventExtMsg ext{0x41000C00, 45000.5, 3, 0, 1, 2, 0};
    WriteZelkEventExtMsg(s, ext);
    // The event message adds 14 bytes and the extended message adds 22, appended after the 41-byte
    // status record.
    ASSERT_EQ(s.Size(), 41u + 14u + 22u);
    EXPECT_EQ(b[41], 0x44);
    // UID 0x11223344 starts at 41 with its low byte 0x44, and the Code 0x0102 follows at 45 with
    // its low byte first.
    EXPECT_EQ(b[45], 0x02);

    // Rewinding makes the reads consume the three records in the order they were written.
    s.SetPosition(0);
    const auto prevBack = ReadZelkPrevStatusExt(s);
    EXPECT_EQ(prevBack.Status.LoopFailureMask, prev.Status.LoopFailureMask);
    // Val copies each packed field, so gtest compares values instead of binding references to
    // unaligned members.
    EXPECT_EQ(Val(prevBack.StatusDate), Val(prev.StatusDate));
    const auto msgBack = ReadZelkEventMsg(s);
    EXPECT_EQ(Val(msgBack.UID), Val(msg.UID));
    EXPECT_EQ(Val(msgBack.Code), Val(msg.Code));
    EXPECT_EQ(Val(msgBack.Arg2), 6);
    const auto extBack = ReadZelkEventExtMsg(s);
    EXPECT_EQ(Val(extBack.DT), Val(ext.DT));
    EXPECT_EQ(Val(extBack.Arg2), 2);
    // All 77 bytes have been consumed, so a further record read must throw EQoStreamError rather
    // than return data.
    EXPECT_THROW(ReadZelkStatusExt(s), EQoStreamError);
}

}  // namespace
