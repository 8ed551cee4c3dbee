/*
 * Checks the panel memory-map functions against tables of expected values: Pelna panels keyed by
 * revision and the variant taken from the ID, Vistor panels keyed by revision alone. For each it
 * compares image sizes, how image offsets map to device addresses, where user keys sit, log
 * lengths, and the read and write block lists. The block lists are walked to prove that they tile
 * the image end to end, and the variant is shown to come from four bits of the device ID.
 */
#include "core/QoMemoryMap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One Pelna configuration together with what every map function must give for it.
struct PelnaRow {
    std::uint8_t revision;
    std::uint8_t variant;
    int loops;
    std::size_t size;
    std::size_t block;
    std::uint16_t maxKey;
    std::uint32_t addrOfLastByte;  // device address of the image's last byte
    // User keys sit 8 bytes apart: key 1 at 136, key 15 at 248 = 136 + 14 × 8, key 16 at 496 and
    // key 79 at 1000 = 496 + 63 × 8.
    std::uint32_t key1, key15, key16, key79;
    // Only the 50176-byte images reach key 80, which lies at device address 16384, past the jump
    // to the upper range.
    std::optional<std::uint32_t> key80;
    // Log lengths for a config byte whose bit 0x40 is clear or set; the large images give 16256
    // either way.
    std::uint32_t logConfigClear, logConfigSet;
};

// Revision 5 stands also for an upgrade byte whose nibble is 0 (the driver reads it as 5).
const PelnaRow kPelnaRows[] = {
    {1, 5, 6, 1008, 16, 15, 1007, 136, 248, 0, 0, std::nullopt, 128, 512},
    {3, 3, 2, 1008, 16, 15, 1007, 136, 248, 0, 0, std::nullopt, 128, 512},
    {4, 2, 4, 1008, 16, 79, 1007, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {5, 0, 6, 1008, 16, 79, 1007, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {6, 3, 2, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {6, 1, 6, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {7, 2, 4, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {7, 3, 2, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {7, 5, 6, 50176, 64, 6223, 65535, 136, 248, 496, 1000, 16384, 16256, 16256},
    {7, 0, 6, 50176, 64, 6223, 65535, 136, 248, 496, 1000, 16384, 16256, 16256},
    {8, 5, 6, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
    {15, 2, 4, 1024, 16, 79, 1023, 136, 248, 496, 1000, std::nullopt, 128, 512},
};

}  // namespace

TEST(QoMemoryMap, PelnaMapByRevisionAndVariant) {
    for (const auto& r : kPelnaRows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision) + " variant " + std::to_string(r.variant));
        EXPECT_EQ(PelnaLoopCount(r.variant), r.loops);
        EXPECT_EQ(PelnaImageSize(r.revision, r.variant), r.size);
        EXPECT_EQ(PelnaBlockSize(r.revision, r.variant), r.block);
        EXPECT_EQ(PelnaMaxUserKey(r.revision, r.variant), r.maxKey);
        EXPECT_EQ(PelnaDeviceAddress(r.revision, r.variant, 0), 0u);
        EXPECT_EQ(PelnaDeviceAddress(r.revision, r.variant, r.size - 1), r.addrOfLastByte);
        // The first offset past the image has no address.
        EXPECT_EQ(PelnaDeviceAddress(r.revision, r.variant, r.size), std::nullopt);
        // Key numbering starts at 1, so key 0 has no address.
        EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 0), std::nullopt);
        EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 1), r.key1);
        EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 15), r.key15);
        // Rows with only 15 keys (revisions 1 and 3) must have no key 16.
        if (r.maxKey >= 79) {
            EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 16), r.key16);
            EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 79), r.key79);
        } else {
            EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 16), std::nullopt);
        }
        EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, 80), r.key80);
        EXPECT_EQ(PelnaUserKeyAddress(r.revision, r.variant, r.maxKey + 1u), std::nullopt);
        EXPECT_EQ(PelnaLogLength(r.revision, r.variant, std::nullopt), r.logConfigClear);
        // 0xBF has every bit set except 0x40 and still counts as clear, the same as having no
        // config byte at all.
        EXPECT_EQ(PelnaLogLength(r.revision, r.variant, std::uint8_t{0xBF}), r.logConfigClear);
        EXPECT_EQ(PelnaLogLength(r.revision, r.variant, std::uint8_t{0x40}), r.logConfigSet);
    }
}

TEST(QoMemoryMap, PelnaLargePanelKeysAndAddressesOfTheUpperPart) {
    // The large image keeps offsets 0 to 1023 at the same addresses and then jumps: offset 1024 is
    // address 16384, so the last offset, 50175, is 16384 + 49151 = 65535.
    EXPECT_EQ(PelnaDeviceAddress(7, 5, 1023), 1023u);
    EXPECT_EQ(PelnaDeviceAddress(7, 5, 1024), 16384u);
    EXPECT_EQ(PelnaUserKeyOffset(7, 5, 80), 1024u);
    // Key 6223 sits at 1024 + 8 × 6143 = 50168, counting on from key 80 at offset 1024.
    EXPECT_EQ(PelnaUserKeyOffset(7, 5, 6223), 50168u);
    EXPECT_EQ(PelnaUserKeyAddress(7, 5, 6223), 16384u + 8u * 6143u);
    EXPECT_EQ(PelnaUserKeyAddress(7, 5, 6224), std::nullopt);
    // Every user key lies whole inside the image.
    for (std::uint32_t k = 1; k <= 6223; ++k) {
        const auto o = PelnaUserKeyOffset(7, 5, k);
        ASSERT_TRUE(o);
        ASSERT_LE(*o + kPelnaKeySize, PelnaImageSize(7, 5));
    }
}

TEST(QoMemoryMap, PelnaBlocksCoverTheImageAndWritesSkipTheProtectedHeader) {
    struct Row {
        std::uint8_t revision, variant;
        std::size_t reads, writes;
        TQoMemoryBlock firstWrite;
    };
    // Reads are the image size over the block size: 1008 / 16 = 63, 1024 / 16 = 64 and 50176 / 64
    // = 784. The small images write one block fewer because the first 16-byte block is left out;
    // the large image instead writes its first block shortened to 48 bytes from address 16, so
    // both of its lists hold 784.
    const Row rows[] = {
        {5, 5, 63, 62, {16, 16, 16}},
        {6, 5, 64, 63, {16, 16, 16}},
        {7, 2, 64, 63, {16, 16, 16}},
        {7, 5, 784, 784, {16, 16, 48}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision) + " variant " + std::to_string(r.variant));
        const auto reads = PelnaReadBlocks(r.revision, r.variant);
        const auto writes = PelnaWriteBlocks(r.revision, r.variant);
        ASSERT_EQ(reads.size(), r.reads);
        ASSERT_EQ(writes.size(), r.writes);
        EXPECT_EQ(writes.front(), r.firstWrite);
        std::size_t next = 0;
        for (const auto& b : reads) {
            EXPECT_EQ(b.Offset, next);
            EXPECT_EQ(b.Length, PelnaBlockSize(r.revision, r.variant));
            EXPECT_EQ(PelnaDeviceAddress(r.revision, r.variant, b.Offset), b.Address);
            // A block never straddles the jump to the upper address range.
            EXPECT_EQ(PelnaDeviceAddress(r.revision, r.variant, b.Offset + b.Length - 1), b.Address + b.Length - 1);
            next += b.Length;
        }
        // The blocks join without gaps and end exactly at the image size.
        EXPECT_EQ(next, PelnaImageSize(r.revision, r.variant));
        for (const auto& b : writes) EXPECT_GE(b.Address, kPelnaProtectedBytes);
        // Writes and reads share the same last block.
        EXPECT_EQ(writes.back(), reads.back());
    }
    const auto large = PelnaReadBlocks(7, 5);
    // Block 16 starts at offset 16 × 64 = 1024, the first block above the address jump.
    EXPECT_EQ(large[16], (TQoMemoryBlock{1024, 16384, 64}));
}

TEST(QoMemoryMap, VistorMapByRevision) {
    struct Row {
        std::uint8_t revision;
        std::size_t size;
        std::size_t blocks;
        TQoMemoryBlock last;
        std::uint16_t maxKey;
        std::uint32_t logLength;
    };
    // The counts follow from 32-byte blocks with a short tail: 3424 / 32 = 107 exactly, while 5448
    // = 170 × 32 + 8 and 5480 = 171 × 32 + 8 give 171 and 172 blocks.
    const Row rows[] = {
        {0, 3424, 107, {3392, 3392, 32}, 128, 256}, {3, 3424, 107, {3392, 3392, 32}, 128, 256},
        {4, 5448, 171, {5440, 5440, 8}, 255, 1024}, {5, 5448, 171, {5440, 5440, 8}, 255, 1024},
        {6, 5480, 172, {5472, 5472, 8}, 255, 1024}, {15, 5480, 172, {5472, 5472, 8}, 255, 1024},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("revision " + std::to_string(r.revision));
        EXPECT_EQ(VistorImageSize(r.revision), r.size);
        const auto blocks = VistorTransferBlocks(r.revision);
        ASSERT_EQ(blocks.size(), r.blocks);
        EXPECT_EQ(blocks.back(), r.last);
        // Vistor addresses equal image offsets right up to the last byte.
        EXPECT_EQ(VistorDeviceAddress(r.revision, r.size - 1), r.size - 1);
        EXPECT_EQ(VistorDeviceAddress(r.revision, r.size), std::nullopt);
        EXPECT_EQ(VistorMaxUserKey(r.revision), r.maxKey);
        EXPECT_EQ(VistorUserKeyAddress(r.revision, 0), std::nullopt);
        EXPECT_EQ(VistorUserKeyAddress(r.revision, 1), 1368u);
        EXPECT_EQ(VistorUserKeyAddress(r.revision, r.maxKey + 1u), std::nullopt);
        // The highest key must fit whole inside the image.
        EXPECT_LE(*VistorUserKeyAddress(r.revision, r.maxKey) + kVistorUserKeySize, r.size);
        EXPECT_EQ(VistorLogLength(r.revision), r.logLength);
    }
    // Revision 4 places key 200 at 1368 + 199 × 16; revision 3 stops at key 128.
    EXPECT_EQ(VistorUserKeyAddress(4, 200), 4552u);
    EXPECT_EQ(VistorUserKeyAddress(3, 200), std::nullopt);
}

TEST(QoMemoryMap, VariantIsBitsTwentyToTwentyThreeOfTheID) {
    // The variant is (id >> 20) & 0xF: 0x10300001 gives 3, and 0x100FFFFF gives 0, so no bit below
    // 20 leaks in.
    EXPECT_EQ(DeviceVariantOfID(0x10300001u), 3);
    EXPECT_EQ(DeviceVariantOfID(0x10200000u), 2);
    EXPECT_EQ(DeviceVariantOfID(0x10F12345u), 15);
    EXPECT_EQ(DeviceVariantOfID(0x100FFFFFu), 0);
}
