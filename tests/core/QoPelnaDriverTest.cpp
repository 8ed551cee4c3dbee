// The Pelna panel driver against the simulated Pelna panel over a
// pseudo-terminal, straight on the channel and through the simulated hub:
// the program image of every revision class and variant, user keys, the
// master code, status, configuration, feature block and event log. The
// transfers under the simulators' faults are in QoPanelFaultTest.
#include <gtest/gtest.h>

#include <cstring>

#include "core/QoClasses.h"
#include "platform/Clock.h"
#include "tests/core/PanelTestSupport.h"

using namespace paneltest;
using namespace paneltest::pelna;
using qorsim::PelnaLogRecord;
using qorsim::PelnaModel;

namespace {

// Log numbers asked by the requests (command 16) among these.
std::vector<std::uint32_t> LogNumbersAsked(const std::vector<Bytes>& requests) {
    // Bytes 1 and 2 of a command-16 request hold the number, low byte first: {16, 0x03, 0x01}
    // gives 0x0103.
    std::vector<std::uint32_t> out;
    for (const auto& r : requests)
        if (r[0] == 16) out.push_back(r[1] | (r[2] << 8));
    return out;
}

// Names each instance of the parameterised fixture below after its path.
std::string PathParamName(const testing::TestParamInfo<Path>& info) { return PathName(info.param); }

}  // namespace

// ---------------------------------------------------------------------------
// Every revision class and variant: size, blocks, addresses, keys.

TEST(QoPelnaDriver, EveryRevisionClassReadsItsWholeImageInExactBlocks) {
    // One revision class: the upgrade byte and id the model is built with, the image size, how
    // many 16-byte reads that takes and the last read's address, and the highest accepted key with
    // its memory address.
    struct Row {
        std::uint8_t upgrade;
        std::uint32_t id;
        std::size_t size;
        std::size_t reads;
        std::uint16_t lastAddress;
        std::uint16_t maxKey;
        std::uint16_t maxKeyAddress;
    };
    // The sizes give the counts: 1008 / 16 = 63 reads ending at 992, and 1024 / 16 = 64 reads
    // ending at 1008.
    const Row rows[] = {
        {0x10, 0x10500001, 1008, 63, 992, 79, 1000},  // nibble 0: revision 5
        {0x03, 0x10300002, 1008, 63, 992, 15, 248},
        {0x04, 0x10200003, 1008, 63, 992, 79, 1000},
        {0x06, 0x10100004, 1024, 64, 1008, 79, 1000},
        {0x07, 0x10200005, 1024, 64, 1008, 79, 1000},  // 4 loops: the small memory
        {0x37, 0x10300006, 1024, 64, 1008, 79, 1000},  // the high nibble is not the revision
        {0x0A, 0x10000007, 1024, 64, 1008, 79, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("upgrade " + std::to_string(row.upgrade) + " id " + devtest::Hex(row.id));
        PelnaRig rig(MakePelna(row.id, row.upgrade), Path::Direct);
        ASSERT_TRUE(rig.Open);
        const Bytes image = rig.With([](PelnaModel& m) { return m.Image(); });
        ASSERT_EQ(image.size(), row.size);

        TQoMemoryStream stream;
        // A stray byte is written first. The read must replace the stream's contents, not append
        // to them, and must leave the position at 0.
        stream.WriteU8(0xEE);
        RecordingProgress progress;
        ASSERT_TRUE(rig.Panel->ReadProgram(&stream, &progress));
        EXPECT_EQ(stream.Bytes(), ExpectedRead(image));
        EXPECT_EQ(stream.Position(), 0u);
        EXPECT_EQ(progress.Min, 0);
        EXPECT_EQ(progress.Max, 100);
        // Progress runs from 0 to 100, reaches 100 at the end and is then reset to 0. Processed
        // counts one step per block read.
        ASSERT_GE(progress.Positions.size(), 3u);
        EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
        EXPECT_EQ(progress.Positions.back(), 0);
        EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
        EXPECT_EQ(progress.Processed, static_cast<int>(row.reads));

        // Each command-6 request is {6, count, address low, address high}. The reads go block by
        // block from address 0, with no gap or overlap.
        const auto reads = rig.MemoryRequests(6);
        ASSERT_EQ(reads.size(), row.reads);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(CountOf(reads[i]), 16);
            EXPECT_EQ(AddressOf(reads[i]), 16 * i);
        }
        EXPECT_EQ(AddressOf(reads.back()), row.lastAddress);

        TPelnaKey key{};
        ASSERT_TRUE(rig.Panel->ReadUserKey(row.maxKey, key));
        // A key read is a single 8-byte read at the key's address, and byte 7 of those eight is
        // the area mask.
        EXPECT_EQ(rig.MemoryRequests(6), (std::vector<Bytes>{{6, 8, static_cast<std::uint8_t>(row.maxKeyAddress),
                                                              static_cast<std::uint8_t>(row.maxKeyAddress >> 8)}}));
        EXPECT_TRUE(std::equal(key.Key.begin(), key.Key.end(), image.begin() + row.maxKeyAddress));
        EXPECT_EQ(key.AreaMask, image[row.maxKeyAddress + 7]);
        // Past the highest key, and key 0 (which would reach into the
        // program), are refused after the identification alone.
        EXPECT_FALSE(rig.Panel->ReadUserKey(static_cast<std::uint16_t>(row.maxKey + 1), key));
        EXPECT_FALSE(rig.Panel->WriteUserKey(0, key));
        EXPECT_FALSE(rig.Panel->ReadUserKey(0, key));
        EXPECT_EQ(rig.PanelRequests(), (std::vector<Bytes>(3, Bytes{1})));
    }
}

TEST(QoPelnaDriver, LogLengthByRevisionVariantAndConfiguration) {
    // Newest record 2 with places 2, 1, 0 and the last two of the ring
    // filled: the numbers asked show where the ring wraps.
    struct Row {
        // config is the configuration byte the model answers with, configFails makes that answer
        // go missing, and length is the ring length the driver is expected to use.
        const char* name;
        std::uint8_t upgrade;
        std::uint32_t id;
        std::uint8_t config;
        bool configFails;
        std::uint32_t length;
    };
    // The small panel's ring is 128 places, or 512 when configuration bit 6 is set. When the
    // configuration goes unanswered, the driver uses 128. The large panel uses 16256 either way.
    const Row rows[] = {
        {"small, bit 6 clear", 0x05, 0x10500001, 0xBF, false, 128},
        {"small, bit 6 set", 0x06, 0x10200001, 0x40, false, 512},
        {"configuration unanswered", 0x06, 0x10200001, 0x40, true, 128},
        {"large", 0x07, 0x10500001, 0x00, false, 16256},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = MakePelna(row.id, row.upgrade);
        model->Pelna.Config = row.config;
        auto& ring = model->Ring();
        for (std::uint32_t n : {0u, 1u, 2u}) ring[n] = Record(n);
        // The model's ring is where the panel keeps it; the driver must find
        // the wrap at its own length.
        ring[row.length - 1] = Record(row.length - 1);
        // Place length - 3 stays empty, and that is where the read stops.
        ring[row.length - 2] = Record(row.length - 2);
        model->State.Status.LogNum = 2;
        PelnaRig rig(model, Path::Direct);
        if (row.configFails) {
            auto lock = rig.Transport->Lock();
            for (int i = 0; i < 2; ++i) rig.Model->Faults.Inject(ModelFault::None);  // status, identification
            // The third exchange, the configuration request, gets no answer.
            rig.Model->Faults.Inject(ModelFault::Silent);
        }
        TQoMemoryStream log;
        ASSERT_TRUE(rig.Panel->ReadEventLog(&log, nullptr));
        const std::uint32_t n = row.length;
        std::vector<TQoEventMsg> expected;
        for (std::uint32_t k : {2u, 1u, 0u, n - 1, n - 2}) expected.push_back(EventOf(row.id, Record(k)));
        EXPECT_EQ(log.Bytes(), LogBytes(expected));
        const auto requests = rig.PanelRequests();
        // Six numbers are asked for five records: the sixth, n - 3, finds the empty place and ends
        // the read. For a length of 128 that gives 2, 1, 0, 127, 126, 125.
        EXPECT_EQ(LogNumbersAsked(requests), (std::vector<std::uint32_t>{2, 1, 0, n - 1, n - 2, n - 3}));
        // The large panel's length does not depend on the configuration.
        const bool askedConfig = std::any_of(requests.begin(), requests.end(),
                                             [](const Bytes& r) { return r == Bytes{2}; });
        // The configuration request is the single byte {2}.
        EXPECT_EQ(askedConfig, row.length != 16256);
    }
}

TEST(QoPelnaDriver, LargePanelReadsAndWritesBothAddressRanges) {
    PelnaRig rig(MakePelna(0x10500009, 0x07), Path::Direct);
    ASSERT_TRUE(rig.Open);
    const Bytes image = rig.With([](PelnaModel& m) { return m.Image(); });
    // 50176 bytes: the 1024 at addresses 0 to 1023, plus the 49152 from 16384 to 65535.
    ASSERT_EQ(image.size(), 50176u);
    const Bytes before = rig.With([](PelnaModel& m) { return m.State.Memory; });

    TQoMemoryStream stream;
    ASSERT_TRUE(rig.Panel->ReadProgram(&stream, nullptr));
    EXPECT_EQ(stream.Bytes(), ExpectedRead(image));
    const auto reads = rig.MemoryRequests(6);
    // 784 reads of 64 bytes cover those 50176: 16 reads up to 1023, then 768 from 16384, the last
    // at 16384 + 64 * 767 = 65472.
    ASSERT_EQ(reads.size(), 784u);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        ASSERT_EQ(CountOf(reads[i]), 64);
        ASSERT_EQ(AddressOf(reads[i]), i < 16 ? 64 * i : 16384 + 64 * (i - 16));
    }

    // Written back unchanged: the panel's memory stays byte for byte.
    ASSERT_TRUE(rig.Panel->WriteProgram(&stream, nullptr));
    EXPECT_EQ(rig.With([](PelnaModel& m) { return m.State.Memory; }), before);
    const auto writes = rig.MemoryRequests(7);
    ASSERT_EQ(writes.size(), 784u);
    // The first write skips addresses 0 to 15, so it carries only 48 bytes, starting at 16.
    EXPECT_EQ(CountOf(writes[0]), 48);
    EXPECT_EQ(AddressOf(writes[0]), 16);
    EXPECT_EQ(Bytes(writes[0].begin() + 4, writes[0].end()), Bytes(image.begin() + 16, image.begin() + 64));
    EXPECT_EQ(AddressOf(writes[16]), 16384);
    EXPECT_EQ(AddressOf(writes.back()), 65472);

    // Keys above 79 lie in the upper range.
    TPelnaKey key{};
    key.Key = {1, 2, 3, 4, 5, 6, 7};
    key.AreaMask = 0x21;
    // Upper-range keys sit at 16384 + 8 * (key - 80). Key 6223 gives 16384 + 49144 = 65528 =
    // 0xFFF8, the last eight bytes of the address space.
    ASSERT_TRUE(rig.Panel->WriteUserKey(6223, key));
    EXPECT_EQ(rig.MemoryRequests(7), (std::vector<Bytes>{{7, 8, 0xF8, 0xFF, 1, 2, 3, 4, 5, 6, 7, 0x21}}));
    TPelnaKey back{};
    ASSERT_TRUE(rig.Panel->ReadUserKey(80, back));
    EXPECT_EQ(rig.MemoryRequests(6), (std::vector<Bytes>{{6, 8, 0x00, 0x40}}));
    // Key 80, at address 16384, is image offset 1024: the first byte after the lower range.
    EXPECT_TRUE(std::equal(back.Key.begin(), back.Key.end(), image.begin() + 1024));
    // Key 6224 would start at 65536, past a 16-bit address, and is refused.
    EXPECT_FALSE(rig.Panel->ReadUserKey(6224, back));
}

TEST(QoPelnaDriver, LargePanelBehindTheHubJumpsToTheUpperRange) {
    PelnaRig rig(MakePelna(0x10500009, 0x07), Path::BehindHub);
    ASSERT_TRUE(rig.Open);
    // The panel stops answering at the 19th block read: the read fails
    // after the jump to 16384 and leaves nothing behind.
    {
        auto lock = rig.Transport->Lock();
        // The identification and 18 block reads are answered; the 19th gets no answer.
        for (int i = 0; i < 1 + 18; ++i) rig.Model->Faults.Inject(ModelFault::None);
        rig.Model->Faults.Inject(ModelFault::Silent);
    }
    TQoMemoryStream stream;
    stream.WriteU8(1);
    EXPECT_FALSE(rig.Panel->ReadProgram(&stream, nullptr));
    // The failed read leaves the stream empty, including the byte written before it.
    EXPECT_EQ(stream.Size(), 0u);
    const auto reads = rig.MemoryRequests(6);
    ASSERT_EQ(reads.size(), 19u);
    // Block 16 is the jump: after 960 (0x03C0) the next read is at 16384 (0x4000), and block 18 is
    // at 16512.
    EXPECT_EQ(reads[15], (Bytes{6, 64, 0xC0, 0x03}));
    EXPECT_EQ(reads[16], (Bytes{6, 64, 0x00, 0x40}));
    EXPECT_EQ(reads[18], (Bytes{6, 64, 0x80, 0x40}));

    TPelnaKey key{};
    // The fault is spent, so a key read right after it works and asks for the upper-range address.
    ASSERT_TRUE(rig.Panel->ReadUserKey(80, key));
    EXPECT_EQ(rig.MemoryRequests(6), (std::vector<Bytes>{{6, 8, 0x00, 0x40}}));
}

TEST(QoPelnaDriver, ReadsEightBitLogNumberFromTheShortStatus) {
    auto model = MakePelna(0x10500001, 0x05);
    model->State.Status.LogNum = 0x1234;
    model->State.Status.LoopOnGuardMask[0] = 0x0F;
    PelnaRig rig(model, Path::Direct);
    ASSERT_TRUE(rig.Panel->ReadStatus());
    EXPECT_EQ(rig.Panel->LogMsgNum(), 0x1234u);
    rig.With([](PelnaModel& m) { return m.Pelna.ShortStatus = true; });
    ASSERT_TRUE(rig.Panel->ReadStatus());
    // With the short status, only the log number's low byte, 0x34, is taken, and the other fields
    // are still read.
    EXPECT_EQ(rig.Panel->LogMsgNum(), 0x34u);
    EXPECT_EQ(rig.Panel->Status().LoopOnGuardMask[0], 0x0F);
}

// ---------------------------------------------------------------------------
// Straight and through the hub.

class PelnaDriver : public testing::TestWithParam<Path> {
protected:
    // A 4-loop panel of revision 7: 1024 bytes in 16-byte blocks.
    static constexpr std::uint32_t kID = 0x10200042;
    // Each test builds its own rig on the instance's path. SetUp stops the test if the link did
    // not open.
    PelnaRig Rig{MakePelna(kID, 0x07), GetParam()};
    TQoPelna& P = *Rig.Panel;

    void SetUp() override { ASSERT_TRUE(Rig.Open); }
    Bytes Memory() {
        return Rig.With([](PelnaModel& m) { return m.State.Memory; });
    }
    Bytes Image() {
        return Rig.With([](PelnaModel& m) { return m.Image(); });
    }
};

TEST_P(PelnaDriver, ProgramRoundTrip) {
    const Bytes before = Memory();
    const Bytes image = Image();
    TQoMemoryStream stream;
    ASSERT_TRUE(P.ReadProgram(&stream, nullptr));
    ASSERT_EQ(stream.Bytes(), ExpectedRead(image));
    // Empties the request record, so that only the write's requests are counted below.
    Rig.PanelRequests();

    // Unchanged: the panel's memory stays byte for byte, the master code at
    // 8 to 14 included (addresses 0 to 15 are never written).
    RecordingProgress progress;
    ASSERT_TRUE(P.WriteProgram(&stream, &progress));
    EXPECT_EQ(Memory(), before);
    const auto writes = Rig.MemoryRequests(7);
    // 63 writes of 16 bytes, starting at 16 because addresses 0 to 15 are skipped; the last lands
    // at 1008.
    ASSERT_EQ(writes.size(), 63u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(CountOf(writes[i]), 16);
        EXPECT_EQ(AddressOf(writes[i]), 16 * (i + 1));
    }
    // The same progress pattern as the read: 100 at the end, then reset to 0.
    EXPECT_EQ(progress.Positions.back(), 0);
    EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
    EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
    EXPECT_EQ(stream.Position(), 0u);

    // Changed: every image byte from 16 on is the new one, nothing else moves.
    const Bytes changed = Pattern(1024, 77);
    // Family byte 0x10 ahead of the new image. The stream's first 16 image bytes are offered but
    // not written.
    TQoMemoryStream next = ProgramStream(0x10, changed);
    ASSERT_TRUE(P.WriteProgram(&next, nullptr));
    Bytes expected = before;
    std::copy(changed.begin() + 16, changed.end(), expected.begin() + 16);
    EXPECT_EQ(Memory(), expected);
    // kCode, the model's master code, is unchanged, because the code's bytes lie below address 16.
    EXPECT_EQ(Rig.With([](PelnaModel& m) { return m.State.MasterCode; }), kCode);
}

TEST_P(PelnaDriver, ShortStreamIsPaddedAndWrongFamilySendsNothing) {
    const Bytes before = Memory();
    Bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = static_cast<std::uint8_t>(i + 1);
    TQoMemoryStream stream = ProgramStream(0x10, hundred);
    // A 100-byte image is accepted: bytes 16 to 99 are written, and addresses 100 to 1023 are
    // written as zeros.
    ASSERT_TRUE(P.WriteProgram(&stream, nullptr));
    Bytes expected = before;
    std::copy(hundred.begin() + 16, hundred.end(), expected.begin() + 16);
    std::fill(expected.begin() + 100, expected.begin() + 1024, 0);
    EXPECT_EQ(Memory(), expected);
    Rig.PanelRequests();

    // A Vistor family byte, an empty stream and null streams are all refused before any write
    // request is sent, so memory keeps the padded image.
    TQoMemoryStream vistor = ProgramStream(0x18, Bytes(1024, 1));
    EXPECT_FALSE(P.WriteProgram(&vistor, nullptr));
    TQoMemoryStream empty;
    EXPECT_FALSE(P.WriteProgram(&empty, nullptr));
    EXPECT_FALSE(P.WriteProgram(nullptr, nullptr));
    EXPECT_FALSE(P.ReadProgram(nullptr, nullptr));
    EXPECT_TRUE(Rig.MemoryRequests(7).empty());
    EXPECT_EQ(Memory(), expected);
}

TEST_P(PelnaDriver, UserKeys) {
    TPelnaKey key{};
    // In each write request the area mask goes last, after the seven key bytes.
    key.Key = {'9', '8', 7, 6, 5, 4, 3};
    key.AreaMask = 0x81;
    for (std::uint16_t k : {1, 15, 16, 79}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(P.WriteUserKey(k, key));
        // PelnaUserKeyAddress gives the address the driver must use. The write is one 8-byte
        // command-7 request at that address.
        const std::uint32_t address = *PelnaUserKeyAddress(7, 2, k);
        Bytes request{7, 8, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
        request.insert(request.end(), key.Key.begin(), key.Key.end());
        request.push_back(0x81);
        EXPECT_EQ(Rig.MemoryRequests(7), std::vector<Bytes>{request});
        TPelnaKey back{};
        // Preset so that the read must overwrite it.
        back.AreaMask = 0xEE;
        ASSERT_TRUE(P.ReadUserKey(k, back));
        EXPECT_EQ(back.Key, key.Key);
        EXPECT_EQ(back.AreaMask, 0x81);
        // Changes the last key byte, so each key written differs from the one before.
        ++key.Key[6];
    }
    // Key 1 at 136 and key 79 at 1000 hold the key's first byte, '9'.
    EXPECT_EQ(Memory()[136], '9');   // key 1
    EXPECT_EQ(Memory()[1000], '9');  // key 79
    // Key 0 would land in the outputs, key 80 past this panel's keys: refused
    // without a memory request.
    Rig.PanelRequests();
    TPelnaKey untouched{};
    untouched.AreaMask = 0x77;
    EXPECT_FALSE(P.ReadUserKey(0, untouched));
    EXPECT_FALSE(P.ReadUserKey(80, untouched));
    EXPECT_FALSE(P.WriteUserKey(0, key));
    EXPECT_FALSE(P.WriteUserKey(80, key));
    // Refused reads leave the output key as it was.
    EXPECT_EQ(untouched.AreaMask, 0x77);
    EXPECT_TRUE(Rig.MemoryRequests(6).empty());
}

TEST_P(PelnaDriver, MasterCodeIsWrittenIntoPanelMemoryInMasterMode) {
    // The model now accepts memory writes only in master mode.
    Rig.With([](PelnaModel& m) { return m.State.MemoryNeedsMasterMode = true; });
    const TQoKey next = qorsim::CodeKey("4711");
    ASSERT_TRUE(P.WriteNewMasterCode(next));
    EXPECT_EQ(P.MasterCode(), next);
    const auto state = Rig.With([](PelnaModel& m) { return m.State; });
    EXPECT_EQ(state.MasterCode, next);
    EXPECT_FALSE(state.MasterMode);
    // The driver opened master mode with mode 1 and closed it with flag 1, and the model ends with
    // master mode shut.
    EXPECT_EQ(state.OpenedWithMode, 1);
    EXPECT_EQ(state.CloseFlags, (std::vector<int>{1}));
    EXPECT_TRUE(std::equal(next.begin(), next.end(), state.Memory.begin() + 8));
    EXPECT_EQ(state.Memory[15], 0x5F);  // the byte after the code goes back as it was
    const auto requests = Rig.PanelRequests();
    ASSERT_GE(requests.size(), 4u);
    // The write before the close: eight bytes at address 8, the code padded with zeros to seven
    // bytes, then byte 15 written back with its old value 0x5F.
    EXPECT_EQ(requests[requests.size() - 2], (Bytes{7, 8, 8, 0, '4', '7', '1', '1', 0, 0, 0, 0x5F}));
    EXPECT_TRUE(P.IsValidMasterCode());

    // A stored code the panel refuses: master mode stays shut, nothing is written.
    P.SetMasterCode(qorsim::CodeKey("2"));
    EXPECT_FALSE(P.WriteNewMasterCode(qorsim::CodeKey("3")));
    // A failed change keeps the stored code, sends no write and leaves the panel holding the
    // earlier code.
    EXPECT_EQ(P.MasterCode(), qorsim::CodeKey("2"));
    EXPECT_EQ(Rig.MemoryRequests(7).size(), 0u);
    EXPECT_EQ(Rig.With([](PelnaModel& m) { return m.State.MasterCode; }), next);
}

TEST_P(PelnaDriver, StatusConfigurationFeatureAndLiveMessage) {
    Rig.With([](PelnaModel& m) {
        TQoStatusData& s = m.State.Status;
        s.ZoneOnGuardMask = {0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // bytes beyond the first never reach the driver
        s.LoopOnGuardMask[0] = 0x22;
        // Only the first byte of each status array is carried across: the ones in this array's
        // tail come back as zeros.
        s.AlarmLevel1Status = {0x33, {0x44, 1, 1, 1, 1, 1}};
        s.AlarmLevel2Status = {0x55, {0x66, 0, 0, 0, 0, 0}};
        s.TroubleStatus = {0x77, {0x88, 0, 0, 0, 0, 0}};
        s.WarningStatus = {0x99, {0xAA, 0, 0, 0, 0, 0}};
        s.LogNum = 0x0103;
        m.Pelna.Config = 0x4C;
        m.Pelna.Feature = {1, 2, 3, 4, 5, 6, 7, 8};
        m.Ring()[0x0103] = Record(5);
        return 0;
    });
    ASSERT_TRUE(P.ReadStatus());
    TQoStatusData expected{};
    expected.ZoneOnGuardMask[0] = 0x11;
    expected.LoopOnGuardMask[0] = 0x22;
    expected.AlarmLevel1Status = {0x33, {0x44, 0, 0, 0, 0, 0}};
    expected.AlarmLevel2Status = {0x55, {0x66, 0, 0, 0, 0, 0}};
    expected.TroubleStatus = {0x77, {0x88, 0, 0, 0, 0, 0}};
    expected.WarningStatus = {0x99, {0xAA, 0, 0, 0, 0, 0}};
    expected.LogNum = 0x0103;
    // Compared as the bytes WriteStatusData produces for each.
    TQoMemoryStream a, b;
    WriteStatusData(a, P.Status());
    WriteStatusData(b, expected);
    EXPECT_EQ(a.Bytes(), b.Bytes());

    std::uint8_t upgrade = 0, config = 0;
    ASSERT_TRUE(P.ReadConfig(upgrade, config));
    // ReadConfig returns the upgrade byte along with the configuration byte.
    EXPECT_EQ(upgrade, 0x07);
    EXPECT_EQ(config, 0x4C);
    TPelnaFeatureStruct feature{};
    ASSERT_TRUE(P.ReadFeature(feature));
    EXPECT_EQ(feature.Flags, 1);
    EXPECT_EQ(feature.FireMask, 2);
    // The eight feature bytes land as Flags, FireMask, then the six ZoneLoop bytes.
    EXPECT_EQ(feature.ZoneLoop, (std::array<std::uint8_t, 6>{3, 4, 5, 6, 7, 8}));

    TQoEventMsg msg;
    ASSERT_TRUE(P.DoReadLogMsg(0x0103, msg));
    // A stored record read by its number keeps its own date.
    EXPECT_EQ(LogBytes({msg}), LogBytes({EventOf(kID, Record(5))}));
    // A live message carries the PC's time; the number's low 16 bits are sent.
    ASSERT_TRUE(P.ReadLogMsg(0x70103, msg));
    // Within one minute, expressed in days: 60 / 86400.
    EXPECT_NEAR(msg.Date, qor::platform::Now(), 60.0 / 86400.0);
    EXPECT_EQ(msg.Code, Record(5).Code);
    // 0x70103 is asked for as 0x0103.
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()).back(), 0x0103u);

    // Wrong lengths are refused and change nothing.
    Rig.With([](PelnaModel& m) { return m.State.StatusOverride = Bytes(13, 0); });
    EXPECT_FALSE(P.ReadStatus());
    Rig.With([](PelnaModel& m) { return m.State.StatusOverride = Bytes(10, 0); });
    EXPECT_FALSE(P.ReadStatus());
    // Status answers of 13 and of 10 bytes are both refused, and the log number read earlier
    // stays.
    EXPECT_EQ(P.LogMsgNum(), 0x0103u);
}

TEST_P(PelnaDriver, EventLogNewestFirstAcrossTheWrapToTheFirstEmptyPlace) {
    // 128 places (configuration bit 6 clear); newest record 2; places 2, 1,
    // 0, 127 ... 120 hold records, 119 is empty.
    std::vector<TQoEventMsg> expected;
    Rig.With([&](PelnaModel& m) {
        auto& ring = m.Ring();
        for (std::uint32_t n : {0u, 1u, 2u}) ring[n] = Record(n);
        for (std::uint32_t n = 120; n < 128; ++n) ring[n] = Record(n);
        m.State.Status.LogNum = 2;
        return 0;
    });
    // Eleven records are read: 2, 1, 0, then 127 down to 120. Place 119 is empty and ends the
    // read.
    for (std::uint32_t n : {2u, 1u, 0u, 127u, 126u, 125u, 124u, 123u, 122u, 121u, 120u})
        expected.push_back(EventOf(kID, Record(n)));
    TQoMemoryStream log;
    // A stray byte goes in first; the stream's old contents must be dropped.
    log.WriteU8(0xAB);
    RecordingProgress progress;
    ASSERT_TRUE(P.ReadEventLog(&log, &progress));
    EXPECT_EQ(log.Bytes(), LogBytes(expected));
    EXPECT_EQ(log.Position(), 0u);
    EXPECT_EQ(P.LogMsgNum(), 2u);
    EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
    EXPECT_EQ(progress.Positions.back(), 0);
    // One progress step per record returned.
    EXPECT_EQ(progress.Processed, 11);

    // An empty log is a success with no record.
    Rig.With([](PelnaModel& m) {
        m.Ring().assign(m.Ring().size(), PelnaLogRecord{});
        m.State.Status.LogNum = 0;
        return 0;
    });
    ASSERT_TRUE(P.ReadEventLog(&log, nullptr));
    // The eleven records from the first read are gone as well: the stream is emptied even when no
    // record is found.
    EXPECT_EQ(log.Size(), 0u);
    // A null stream is refused.
    EXPECT_FALSE(P.ReadEventLog(nullptr, nullptr));
}

TEST_P(PelnaDriver, FailedLogReadKeepsTheRecordsReadSoFar) {
    Rig.With([](PelnaModel& m) {
        for (std::uint32_t n = 0; n < 128; ++n) m.AddEvent(Record(n));  // a full ring, newest 127
        return 0;
    });
    {
        auto lock = Rig.Transport->Lock();
        // Status, identification, configuration, then four records.
        for (int i = 0; i < 3 + 4; ++i) Rig.Model->Faults.Inject(ModelFault::None);
        Rig.Model->Faults.Inject(ModelFault::Silent);
    }
    TQoMemoryStream log;
    EXPECT_FALSE(P.ReadEventLog(&log, nullptr));
    std::vector<TQoEventMsg> expected;
    for (std::uint32_t n : {127u, 126u, 125u, 124u}) expected.push_back(EventOf(kID, Record(n)));
    // Unlike a failed program read, a failed log read keeps the four records read before the
    // silence.
    EXPECT_EQ(log.Bytes(), LogBytes(expected));
    EXPECT_EQ(log.Position(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, PelnaDriver, testing::Values(Path::Direct, Path::BehindHub), PathParamName);

TEST(QoPelnaDriver, FullRingIsReadOnceNewestFirst) {
    auto model = MakePelna(0x10200001, 0x06);
    // 133 records in a 128-place ring: the newest, 132, sits in place 132 mod 128 = 4, and records
    // 0 to 4 have been overwritten.
    for (std::uint32_t n = 0; n < 128 + 5; ++n) model->AddEvent(Record(n));  // wrapped: newest in place 4
    PelnaRig rig(model, Path::Direct);
    TQoMemoryStream log;
    ASSERT_TRUE(rig.Panel->ReadEventLog(&log, nullptr));
    std::vector<TQoEventMsg> expected;
    for (std::uint32_t n = 128 + 4; n >= 5; --n) expected.push_back(EventOf(0x10200001, Record(n)));
    EXPECT_EQ(log.Bytes(), LogBytes(expected));
    // Exactly 128 numbers are asked: the read stops after one lap rather than coming round to the
    // newest again.
    EXPECT_EQ(LogNumbersAsked(rig.PanelRequests()).size(), 128u);
}

// ---------------------------------------------------------------------------

TEST(QoPelnaDriver, QosimKindRunsAPanelTheDriverReads) {
    qorsim::SimArgs args;
    std::string error;
    // A Pelna id, upgrade 7, master code 246 and five events for the simulated panel.
    ASSERT_TRUE(args.Parse({"--id", "0x10200077", "--upgrade", "7", "--code", "246", "--events", "5"}, error));
    auto runner = qorsim::PelnaKind().Start(args, error);
    ASSERT_TRUE(runner) << error;
    ScopedDrivers drivers;
    const unsigned com = linktest::NextCom();
    // Binds the COM number to the simulator's pseudo-terminal, so a serial channel can open it.
    qorsim::BindCom(com, runner->SlavePath());
    devtest::RecordingController controller;
    auto* channel = controller.Add(
        std::make_unique<TQoSerialChannel>(&controller, 1, static_cast<std::uint8_t>(com), u""));
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    std::uint32_t id = 0;
    // The id is detected on the line before any device is added.
    ASSERT_TRUE(channel->DetectSingleDeviceID(id));
    EXPECT_EQ(id, 0x10200077u);
    // The channel creates the device for the detected id, and it must be a Pelna driver.
    auto* panel = dynamic_cast<TQoPelna*>(channel->AddDevice(id, u"", nullptr));
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(channel->Open(false));
    panel->SetMasterCode(qorsim::CodeKey("246"));
    // The code given to the simulator is accepted by the panel.
    EXPECT_TRUE(panel->IsValidMasterCode());
    TQoMemoryStream log;
    ASSERT_TRUE(panel->ReadEventLog(&log, nullptr));
    EXPECT_EQ(log.Size(), 5 * sizeof(TQoEventMsg));
    channel->Close();

    ASSERT_TRUE(args.Parse({"--id", "0x18000001"}, error));
    // An id with the 0x18 prefix, as the Vistor tests use, is refused by the Pelna kind.
    EXPECT_FALSE(qorsim::PelnaKind().Start(args, error));
}
