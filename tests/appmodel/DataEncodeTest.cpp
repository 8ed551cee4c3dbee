// The program and service-key file container: the word scramble, the body
// framing and the whole file, byte for byte, and every way a file can lie.
#include "app/model/uDataEncode.h"

#include "DataFileCases.h"

#include "core/QoHub.h"
#include "core/QoMemoryMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace datafile;

// CRC-16/KERMIT written out bit by bit, apart from the table the code uses.
std::uint16_t KermitCrc(const std::uint8_t* data, std::size_t size) {
    // 0x8408 is the bit-reversed CRC-16 polynomial 0x1021. The register starts at 0 and gets no
    // final XOR, so an empty input gives 0.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

Bytes File(std::string_view magic, const Bytes& body) {
    // MakeFile returns an empty file when encoding fails, so this check flags any body that could
    // not be framed.
    Bytes file = MakeFile(magic, body);
    EXPECT_FALSE(file.empty());
    return file;
}

TEST(DataEncode, DecodeWordUndoesEncodeWordForEveryWord) {
    // seen marks each encoded word. A repeat would mean two words share an output, so passing all
    // 65536 words proves the scramble is one-to-one.
    std::vector<bool> seen(65536, false);
    int unchanged = 0;
    for (std::uint32_t w = 0; w < 65536; ++w) {
        const std::uint16_t e = EncodeWord(static_cast<std::uint16_t>(w));
        ASSERT_EQ(DecodeWord(e), w) << "word " << w;
        ASSERT_FALSE(seen[e]) << "two words encode to " << e;
        seen[e] = true;
        if (e == w) ++unchanged;
    }
    // Fewer than 64 of the 65536 words may map to themselves.
    EXPECT_LT(unchanged, 64);  // the scramble does change the words
}

TEST(DataEncode, StreamLayoutByteForByte) {
    // Odd and even bodies: N, the big-endian words with a 0 pad, the CRC.
    for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{240}, std::size_t{1009}}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const Bytes body = Pattern(n, static_cast<unsigned>(n));
        TQoMemoryStream stream{Bytes(body)};
        // The position is set to mid-body. The whole stream is still encoded, and the stream is
        // left rewound to 0.
        stream.SetPosition(n / 2);
        ASSERT_TRUE(EncodeStream(stream));
        // l is n rounded up to an even count: n = 1009 gives 1010, and n = 240 stays 240.
        const std::size_t l = n + (n % 2);
        const Bytes& out = stream.Bytes();
        // The frame is a 4-byte N, l word bytes and a 2-byte CRC. For n = 3 that is 4 + 4 + 2 = 10
        // bytes.
        ASSERT_EQ(out.size(), 4 + l + 2);
        EXPECT_EQ(stream.Position(), 0u);
        // N is stored little-endian.
        EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24, static_cast<int>(n));
        Bytes padded = body;
        padded.resize(l, 0);
        for (std::size_t k = 0; k < l; k += 2) {
            // Words are read big-endian from the body after padding.
            const auto w = static_cast<std::uint16_t>(padded[k] << 8 | padded[k + 1]);
            const std::uint16_t e = EncodeWord(w);
            ASSERT_EQ(out[4 + k], e >> 8) << k;
            ASSERT_EQ(out[4 + k + 1], e & 0xFF) << k;
        }
        // The CRC covers only the encoded words, not N, and is stored little-endian.
        EXPECT_EQ(out[4 + l] | out[4 + l + 1] << 8, KermitCrc(out.data() + 4, l));

        ASSERT_TRUE(DecodeStream(stream));
        // Decoding uses N to drop the pad byte and restore the exact body.
        EXPECT_EQ(stream.Bytes(), body);
        EXPECT_EQ(stream.Position(), 0u);
    }
}

TEST(DataEncode, EmptyStreamStaysEmptyAndDecodesToNothing) {
    TQoMemoryStream stream;
    // Encoding an empty stream writes no frame at all. Decoding it then fails, because there is no
    // header to read.
    ASSERT_TRUE(EncodeStream(stream));
    EXPECT_EQ(stream.Size(), 0u);
    EXPECT_FALSE(DecodeStream(stream));
    // N = 0 framed as written: decodes to an empty body.
    TQoMemoryStream zero{Bytes{0, 0, 0, 0, 0, 0}};
    EXPECT_TRUE(DecodeStream(zero));
    EXPECT_EQ(zero.Size(), 0u);
}

TEST(DataEncode, FileLayoutAndMagicTexts) {
    const Bytes body = Pattern(241);
    const Bytes program = File(kProgramFileMagic, body);
    const Bytes keys = File(kServiceKeyListFileMagic, body);
    // 22 is the 16-byte magic, the 4-byte N and the 2-byte CRC. The 241 body bytes pad to 242.
    ASSERT_EQ(program.size(), 22 + 242u);
    EXPECT_EQ(std::string(program.begin(), program.begin() + 16), "Melvotex QOR PRG");
    EXPECT_EQ(std::string(keys.begin(), keys.begin() + 16), "Melvotex QOR SKL");
    // Past the magic, the two kinds of file are identical byte for byte.
    EXPECT_TRUE(std::equal(program.begin() + 16, program.end(), keys.begin() + 16));

    TQoMemoryStream decoded;
    ASSERT_TRUE(DecodeDataFile(kProgramFileMagic, program, decoded));
    EXPECT_EQ(decoded.Bytes(), body);
    ASSERT_TRUE(DecodeDataFile(kServiceKeyListFileMagic, keys, decoded));
    EXPECT_EQ(decoded.Bytes(), body);

    Bytes unused;
    EXPECT_FALSE(EncodeDataFile(kProgramFileMagic, {}, unused)) << "a file of only the magic never loads";
}

TEST(DataEncode, LargestBodyIsTheLargestProgramOfAnyModel) {
    EXPECT_EQ(MaxDataBodySize(), 1 + PelnaImageSize(7, 0));
    EXPECT_GE(MaxDataBodySize(), 1 + VistorImageSize(6));
    EXPECT_GE(MaxDataBodySize(), 1 + TQoHub::kProgramSize);
    // The file size adds the 22 framing bytes plus one pad byte when the largest body is odd.
    EXPECT_EQ(MaxDataFileSize(), 22 + MaxDataBodySize() + MaxDataBodySize() % 2);

    // The largest body goes both ways; one byte more is refused both ways.
    const Bytes largest = Pattern(MaxDataBodySize());
    TQoMemoryStream body;
    ASSERT_TRUE(DecodeDataFile(kProgramFileMagic, File(kProgramFileMagic, largest), body));
    EXPECT_EQ(body.Bytes(), largest);
    TQoMemoryStream tooLong{Pattern(MaxDataBodySize() + 1)};
    EXPECT_FALSE(EncodeStream(tooLong));
    EXPECT_EQ(tooLong.Size(), MaxDataBodySize() + 1) << "a refused body stays as it was";
}

TEST(DataEncode, DamagedFilesAreRefusedAndLeaveTheBodyUntouched) {
    struct Kind {
        std::string_view Magic, Other;
        Bytes Body;
    };
    // Each kind is damaged with its own magic and with the other kind's magic.
    const Kind kinds[] = {{kProgramFileMagic, kServiceKeyListFileMagic, Pattern(1 + PelnaImageSize(5, 0), 7)},
                          {kServiceKeyListFileMagic, kProgramFileMagic, Pattern(240, 9)}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(std::string(kind.Magic));
        for (const Damaged& d : DamagedFiles(kind.Magic, kind.Other, kind.Body)) {
            // The body is pre-filled with {1, 2, 3}, so any write before a refusal would show.
            TQoMemoryStream body{Bytes{1, 2, 3}};
            ASSERT_FALSE(DecodeDataFile(kind.Magic, d.File, body)) << d.Name;
            ASSERT_EQ(body.Bytes(), (Bytes{1, 2, 3})) << d.Name;
        }
    }
}

TEST(DataEncode, LyingLengthsFailBeforeAnythingIsAllocated) {
    // A header alone claiming up to 4 GiB: refused from the bytes present.
    for (const std::uint32_t lie : {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000001u, 0x10000000u}) {
        // Six bytes hold only N and a CRC, so any non-zero length claims bytes that are not
        // present.
        Bytes header(6, 0);
        PutU32(header, 0, lie);
        TQoMemoryStream stream{header};
        EXPECT_FALSE(DecodeStream(stream)) << lie;
        EXPECT_EQ(stream.Bytes(), header) << lie;
    }
    // An odd body padded with something other than 0 was never written so.
    TQoMemoryStream odd{Bytes{0x41, 0x42, 0x43}};
    ASSERT_TRUE(EncodeStream(odd));
    Bytes forged = odd.Bytes();
    // Here the pad is replaced by 0x01, and the last word is re-encoded into bytes 6 and 7 (4 +
    // 2).
    const std::uint16_t last = EncodeWord(0x4301);
    forged[6] = static_cast<std::uint8_t>(last >> 8);
    forged[7] = static_cast<std::uint8_t>(last & 0xFF);
    // The CRC is recomputed over the four word bytes and stored little-endian at bytes 8 and 9, so
    // only the non-zero pad is left wrong.
    const std::uint16_t crc = KermitCrc(forged.data() + 4, 4);
    forged[8] = static_cast<std::uint8_t>(crc & 0xFF);
    forged[9] = static_cast<std::uint8_t>(crc >> 8);
    TQoMemoryStream stream{forged};
    EXPECT_FALSE(DecodeStream(stream));
}

}  // namespace
