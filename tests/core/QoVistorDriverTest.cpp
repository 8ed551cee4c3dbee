// The Vistor panel driver against the simulated Vistor panel over a
// pseudo-terminal, straight on the channel and through the simulated hub:
// the program image of every revision class, user keys, the master code,
// status and event log. The transfers under the simulators' faults are in
// QoPanelFaultTest.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/core/PanelTestSupport.h"

using namespace paneltest;
using namespace paneltest::vistor;
using qorsim::VistorLogRecord;
using qorsim::VistorModel;

namespace {

// Keeps only the requests whose command byte is 10 and decodes bytes 1 to 4 as a little-endian log
// number, in request order; {10, 3, 0, 0, 0} gives 3.
std::vector<std::uint32_t> LogNumbersAsked(const std::vector<Bytes>& requests) {
    std::vector<std::uint32_t> out;
    for (const auto& r : requests)
        if (r[0] == 10) out.push_back(r[1] | (r[2] << 8) | (r[3] << 16) | (static_cast<std::uint32_t>(r[4]) << 24));
    return out;
}

// Gives each parameterised instance the name PathName returns for its path, so a failure shows
// which route ran.
std::string PathParamName(const testing::TestParamInfo<Path>& info) { return PathName(info.param); }

}  // namespace

// ---------------------------------------------------------------------------
// Every revision class: size, blocks, addresses, keys.

TEST(QoVistorDriver, EveryRevisionClassReadsItsWholeImageInExactBlocks) {
    // upgrade goes to MakeVistor; size is the expected image length; reads is the number of
    // command-6 requests; lastRead is the final one as {6, count, address low, address high};
    // maxKey is the highest user key number.
    struct Row {
        std::uint8_t upgrade;
        std::size_t size;
        std::size_t reads;
        Bytes lastRead;
        std::uint16_t maxKey;
    };
    // 5448 is 170 blocks of 32 plus 8 bytes at 5440 (0x1540), 3424 is exactly 107 blocks with the
    // last at 3392 (0x0D40), and 5480 is 171 blocks plus 8 bytes at 5472 (0x1560).
    const Row rows[] = {
        {0x20, 5448, 171, {6, 8, 0x40, 0x15}, 255},  // nibble 0: revision 4; 8 bytes at 5440
        {0x03, 3424, 107, {6, 32, 0x40, 0x0D}, 128},
        {0x06, 5480, 172, {6, 8, 0x60, 0x15}, 255},  // 8 bytes at 5472
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("upgrade " + std::to_string(row.upgrade));
        VistorRig rig(MakeVistor(0x18000051, row.upgrade), Path::Direct);
        ASSERT_TRUE(rig.Open);
        const Bytes image = rig.With([](VistorModel& m) { return m.Image(); });
        ASSERT_EQ(image.size(), row.size);

        // The stream starts with a byte in it, so the checks below cover what the read does with
        // earlier content; the driver leaves the stream rewound to 0.
        TQoMemoryStream stream;
        stream.WriteU8(0xEE);
        RecordingProgress progress;
        ASSERT_TRUE(rig.Panel->ReadProgram(&stream, &progress));
        EXPECT_EQ(stream.Bytes(), ExpectedRead(image));
        EXPECT_EQ(stream.Position(), 0u);
        // The second-to-last progress report is 100 and the last resets it to 0.
        EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
        EXPECT_EQ(progress.Positions.back(), 0);
        EXPECT_TRUE(progress.NeverFallsAndStaysInRange());

        // The key read at 117 sees a single request, so each MemoryRequests call yields only the
        // requests since the one before.
        const auto reads = rig.MemoryRequests(6);
        ASSERT_EQ(reads.size(), row.reads);
        // Every block but the last is 32 bytes at 32 * i, so the reads run contiguously from
        // address 0.
        for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
            EXPECT_EQ(CountOf(reads[i]), 32);
            EXPECT_EQ(AddressOf(reads[i]), 32 * i);
        }
        EXPECT_EQ(reads.back(), row.lastRead);

        TVistorUserKey key{};
        ASSERT_TRUE(rig.Panel->ReadUserKey(row.maxKey, key));
        // Key records are 16 bytes from 1368; key 255 sits at 1368 + 16 * 254 = 5432 (0x1538),
        // asked as {6, 16, 0x38, 0x15}.
        const std::size_t at = 1368 + 16 * (row.maxKey - 1u);
        EXPECT_EQ(rig.MemoryRequests(6),
                  (std::vector<Bytes>{{6, 16, static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8)}}));
        // The record holds 7 key bytes at +0, a 6-byte zone mask at +7 and 3 ACS bytes at +13.
        EXPECT_TRUE(std::equal(key.Key.begin(), key.Key.end(), image.begin() + at));
        EXPECT_TRUE(std::equal(key.ZoneMask.begin(), key.ZoneMask.end(), image.begin() + at + 7));
        EXPECT_TRUE(std::equal(key.ACS.begin(), key.ACS.end(), image.begin() + at + 13));
        // Past the highest key, and key 0 (which would reach into the service
        // keys), are refused after the identification alone.
        EXPECT_FALSE(rig.Panel->ReadUserKey(static_cast<std::uint16_t>(row.maxKey + 1), key));
        EXPECT_FALSE(rig.Panel->WriteUserKey(static_cast<std::uint16_t>(row.maxKey + 1), key));
        EXPECT_FALSE(rig.Panel->ReadUserKey(0, key));
        EXPECT_FALSE(rig.Panel->WriteUserKey(0, key));
        // Each of the four refused calls sent only the identification request {1}.
        EXPECT_EQ(rig.PanelRequests(), (std::vector<Bytes>(4, Bytes{1})));
    }
}

// Key 200 sits at 1368 + 16 * 199 = 4552 (0x11C8); revision 4 writes it as 8 bytes there and 8 at
// 4560 (0x11D0).
TEST(QoVistorDriver, RevisionFourKeyTwoHundredIsTwoHalfWrites) {
    VistorRig rig(MakeVistor(0x18000052, 0x04), Path::Direct);
    TVistorUserKey key{};
    key.Key = {'1', '2', '3', 0, 0, 0, 0};
    key.ZoneMask = {1, 2, 3, 4, 5, 6};
    key.ACS = {7, 8, 9};
    ASSERT_TRUE(rig.Panel->WriteUserKey(200, key));
    // Each write request is {7, count, address low, address high} followed by the data.
    EXPECT_EQ(rig.MemoryRequests(7), (std::vector<Bytes>{{7, 8, 0xC8, 0x11, '1', '2', '3', 0, 0, 0, 0, 1},
                                                         {7, 8, 0xD0, 0x11, 2, 3, 4, 5, 6, 7, 8, 9}}));
    const Bytes memory = rig.With([](VistorModel& m) { return m.State.Memory; });
    EXPECT_EQ(Bytes(memory.begin() + 4552, memory.begin() + 4568),
              (Bytes{'1', '2', '3', 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    TVistorUserKey back{};
    ASSERT_TRUE(rig.Panel->ReadUserKey(200, back));
    EXPECT_EQ(back.Key, key.Key);
    EXPECT_EQ(back.ZoneMask, key.ZoneMask);
    EXPECT_EQ(back.ACS, key.ACS);

    // When the second half goes unanswered the result is false; the first
    // half stays written.
    {
        // Faults are queued under the transport lock so the model takes them in order: two normal
        // answers, then silence for the second half.
        auto lock = rig.Transport->Lock();
        for (int i = 0; i < 2; ++i) rig.Model->Faults.Inject(qorsim::ModelFault::None);  // identification, first half
        rig.Model->Faults.Inject(qorsim::ModelFault::Silent);
    }
    key.Key[0] = 'X';
    EXPECT_FALSE(rig.Panel->WriteUserKey(200, key));
    // The first half landed, so byte 4552 already holds the new 'X'.
    EXPECT_EQ(rig.With([](VistorModel& m) { return m.State.Memory[4552]; }), 'X');
}

TEST(QoVistorDriver, LogIsCappedAtItsCapacityWhateverNumberThePanelGives) {
    struct Row {
        const char* name;
        std::uint32_t logged;  // records the panel has counted
        std::uint32_t logNum;  // the number its status gives
    };
    // Revision 3: 256 places. A panel that has wrapped its ring answers
    // every number; a count from the device never runs the loop past the
    // log's capacity, and the progress stays within its range.
    const Row rows[] = {
        {"exactly full", 256, 256},
        {"highest count", 300, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = MakeVistor(0x18000053, 0x03);
        // Ring slots follow the record number modulo 256 (compare the indexing at 309), so 300
        // records overwrite slots 0 to 43 with records 256 to 299.
        for (std::uint32_t n = 0; n < row.logged; ++n) model->AddEvent(Record(n));
        model->State.Status.LogNum = row.logNum;
        VistorRig rig(model, Path::Direct);
        TQoMemoryStream log;
        RecordingProgress progress;
        ASSERT_TRUE(rig.Panel->ReadEventLog(&log, &progress));
        // The log is 256 records long in both rows.
        EXPECT_EQ(log.Size(), 256 * sizeof(TQoEventMsg));
        const auto asked = LogNumbersAsked(rig.PanelRequests());
        ASSERT_EQ(asked.size(), 256u);
        // Numbers run down from logNum - 1: 255 to 0 for the full log, and 0xFFFFFFFE to
        // 0xFFFFFF00 for the highest count.
        EXPECT_EQ(asked.front(), row.logNum - 1);
        EXPECT_EQ(asked.back(), row.logNum - 256);
        EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
        // The newest record first.
        TQoMemoryStream first(Bytes(log.Bytes().begin(), log.Bytes().begin() + sizeof(TQoEventMsg)));
        // 0xFFFFFFFE % 256 is 254, and of 300 records slot 254 was last written by record 254; the
        // full log's newest is record 255.
        EXPECT_EQ(LogBytes({ReadEventMsg(first)}),
                  LogBytes({EventOf(0x18000053, Record(row.logNum == 0xFFFFFFFF ? 254 : row.logged - 1))}));
    }
}

// ---------------------------------------------------------------------------
// Straight and through the hub.

class VistorDriver : public testing::TestWithParam<Path> {
protected:
    // Revision 3: 3424 bytes in 107 blocks.
    static constexpr std::uint32_t kID = 0x18000054;
    // The rig is built for each test from the path parameter, before SetUp runs.
    VistorRig Rig{MakeVistor(kID, 0x03), GetParam()};
    TQoVistor& P = *Rig.Panel;

    void SetUp() override { ASSERT_TRUE(Rig.Open); }
    Bytes Memory() {
        return Rig.With([](VistorModel& m) { return m.State.Memory; });
    }
};

TEST_P(VistorDriver, ProgramRoundTrip) {
    const Bytes before = Memory();
    const Bytes image = Rig.With([](VistorModel& m) { return m.Image(); });
    TQoMemoryStream stream;
    ASSERT_TRUE(P.ReadProgram(&stream, nullptr));
    ASSERT_EQ(stream.Bytes(), ExpectedRead(image));
    // Drains the read's requests so that MemoryRequests below sees only the write's.
    Rig.PanelRequests();

    // Unchanged: every block written, addresses 0 to 15 included, and the
    // memory stays byte for byte.
    RecordingProgress progress;
    // Writing back the stream just read must leave the panel's memory unchanged.
    ASSERT_TRUE(P.WriteProgram(&stream, &progress));
    EXPECT_EQ(Memory(), before);
    const auto writes = Rig.MemoryRequests(7);
    ASSERT_EQ(writes.size(), 107u);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(CountOf(writes[i]), 32);
        EXPECT_EQ(AddressOf(writes[i]), 32 * i);
    }
    EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
    EXPECT_EQ(progress.Positions.back(), 0);
    EXPECT_TRUE(progress.NeverFallsAndStaysInRange());

    // Changed, with bytes past the image that are never sent.
    Bytes changed = Pattern(3424 + 40, 201);
    TQoMemoryStream next = ProgramStream(0x18, changed);
    ASSERT_TRUE(P.WriteProgram(&next, nullptr));
    Bytes expected = before;
    // Only the first 3424 bytes land in memory; the rest of it keeps its old contents.
    std::copy(changed.begin(), changed.begin() + 3424, expected.begin());
    EXPECT_EQ(Memory(), expected);
}

TEST_P(VistorDriver, FamilyByteAloneWritesZerosAndAWrongOneNothing) {
    TQoMemoryStream wrong = ProgramStream(0x10, Bytes(3424, 1));
    EXPECT_FALSE(P.WriteProgram(&wrong, nullptr));
    TQoMemoryStream empty;
    EXPECT_FALSE(P.WriteProgram(&empty, nullptr));
    // Neither refusal sent a single command-7 write.
    EXPECT_TRUE(Rig.MemoryRequests(7).empty());

    const Bytes before = Memory();
    // A stream holding only the family byte writes zeros over the whole 3424-byte image.
    TQoMemoryStream bare = ProgramStream(0x18, {});
    ASSERT_TRUE(P.WriteProgram(&bare, nullptr));
    Bytes expected = before;
    std::fill(expected.begin(), expected.begin() + 3424, 0);
    EXPECT_EQ(Memory(), expected);
}

TEST_P(VistorDriver, UserKeys) {
    TVistorUserKey key{};
    key.Key = {'5', '5', 0, 0, 0, 0, 0};
    key.ZoneMask = {0xFF, 0, 0, 0, 0, 0x80};
    key.ACS = {1, 0, 4};
    // Keys 1, 64 and 128 sit at 1368, 2376 and 3400; the last ends at 3416, inside the image.
    for (std::uint16_t k : {1, 64, 128}) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(P.WriteUserKey(k, key));
        const std::size_t at = 1368 + 16 * (k - 1u);
        const Bytes memory = Memory();
        EXPECT_EQ(Bytes(memory.begin() + at, memory.begin() + at + 16),
                  (Bytes{'5', '5', 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0x80, 1, 0, 4}));
        TVistorUserKey back{};
        ASSERT_TRUE(P.ReadUserKey(k, back));
        EXPECT_EQ(back.Key, key.Key);
        EXPECT_EQ(back.ZoneMask, key.ZoneMask);
        EXPECT_EQ(back.ACS, key.ACS);
    }
    // Drains earlier requests so the check at 282 sees only the refusals.
    Rig.PanelRequests();
    // Revision 3 has 128 keys: 200 is refused without a memory request.
    EXPECT_FALSE(P.WriteUserKey(200, key));
    EXPECT_FALSE(P.ReadUserKey(129, key));
    // The two refusals cost one identification request each.
    EXPECT_EQ(Rig.PanelRequests(), (std::vector<Bytes>(2, Bytes{1})));
}

TEST_P(VistorDriver, MasterCode) {
    const TQoKey next = qorsim::CodeKey("8642");
    ASSERT_TRUE(P.WriteNewMasterCode(next));
    // On success the driver keeps the new code as its own.
    EXPECT_EQ(P.MasterCode(), next);
    EXPECT_EQ(Rig.With([](VistorModel& m) { return m.State.MasterCode; }), next);
    // Request 18 carries the current code "1" padded to seven bytes, then the new code "8642"
    // padded the same way.
    EXPECT_EQ(Rig.PanelRequests(), (std::vector<Bytes>{{18, '1', 0, 0, 0, 0, 0, 0, '8', '6', '4', '2', 0, 0, 0}}));
    EXPECT_TRUE(P.IsValidMasterCode());

    // Only the driver's stored code changes; the panel still holds "8642", so the write offered
    // with "1" is refused.
    P.SetMasterCode(qorsim::CodeKey("1"));
    EXPECT_FALSE(P.WriteNewMasterCode(qorsim::CodeKey("3")));
    EXPECT_EQ(P.MasterCode(), qorsim::CodeKey("1"));
    // The refused write left both the stored code and the panel's code as they were.
    EXPECT_EQ(Rig.With([](VistorModel& m) { return m.State.MasterCode; }), next);
}

TEST_P(VistorDriver, StatusAndLiveMessage) {
    TQoStatusData status{};
    status.ZoneOnGuardMask = {1, 2, 3, 4, 5, 6};
    status.LoopOnGuardMask = {7, 8, 9, 10, 11, 12};
    status.AlarmLevel1Status = {0x11, {1, 0, 0, 0, 0, 2}};
    status.TroubleStatus = {0x44, {0, 0, 3, 0, 0, 0}};
    status.WarningStatus = {0x08, {0, 0, 0, 0, 9, 0}};
    status.LogNum = 0x01020304;
    Rig.With([&](VistorModel& m) {
        m.State.Status = status;
        // The record for number 0x01020303 goes in slot 0x01020303 % 256, which is 3.
        m.Ring()[0x01020303 % 256] = Record(7);
        return 0;
    });
    ASSERT_TRUE(P.ReadStatus());
    TQoMemoryStream a, b;
    WriteStatusData(a, P.Status());
    WriteStatusData(b, status);
    EXPECT_EQ(a.Bytes(), b.Bytes());

    TQoEventMsg msg;
    // DoReadLogMsg and ReadLogMsg each ask for the same number, giving the two requests checked at
    // 324.
    ASSERT_TRUE(P.DoReadLogMsg(0x01020303, msg));
    EXPECT_EQ(LogBytes({msg}), LogBytes({EventOf(kID, Record(7))}));
    ASSERT_TRUE(P.ReadLogMsg(0x01020303, msg));
    // With Date compared against Now, 60.0 / 86400.0 is one minute in day units.
    EXPECT_NEAR(msg.Date, qor::platform::Now(), 60.0 / 86400.0);
    EXPECT_EQ(msg.Arg3, Record(7).Loops);
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()), (std::vector<std::uint32_t>{0x01020303, 0x01020303}));

    // A 44-byte reply is refused and changes nothing.
    Rig.With([](VistorModel& m) { return m.State.StatusOverride = Bytes(43, 0); });
    EXPECT_FALSE(P.ReadStatus());
    // The log number stays the one from the earlier status read.
    EXPECT_EQ(P.LogMsgNum(), 0x01020304u);
}

TEST_P(VistorDriver, EventLogNewestFirstThenTheRequestBelowZero) {
    Rig.With([](VistorModel& m) {
        for (std::uint32_t n = 0; n < 5; ++n) m.AddEvent(Record(n));
        return 0;
    });
    TQoMemoryStream log;
    // The stray byte is gone afterwards: the stream holds exactly the five records, and its
    // position is back at 0.
    log.WriteU8(0x77);
    RecordingProgress progress;
    ASSERT_TRUE(P.ReadEventLog(&log, &progress));
    std::vector<TQoEventMsg> expected;
    for (std::uint32_t n = 5; n-- > 0;) expected.push_back(EventOf(kID, Record(n)));
    EXPECT_EQ(log.Bytes(), LogBytes(expected));
    EXPECT_EQ(log.Position(), 0u);
    // After records 4 to 0 the driver asks for 0 - 1, which wraps to 0xFFFFFFFF.
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()), (std::vector<std::uint32_t>{4, 3, 2, 1, 0, 0xFFFFFFFF}));
    EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
    EXPECT_EQ(progress.Processed, 5);

    // An empty log: the one request for 0xFFFFFFFF, and success.
    Rig.With([](VistorModel& m) {
        // With an empty ring and LogNum 0, the first number asked is already 0 - 1.
        m.Ring().assign(m.Ring().size(), VistorLogRecord{});
        m.State.Status.LogNum = 0;
        return 0;
    });
    ASSERT_TRUE(P.ReadEventLog(&log, nullptr));
    // The five records from the earlier read are cleared even though none were found.
    EXPECT_EQ(log.Size(), 0u);
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()), (std::vector<std::uint32_t>{0xFFFFFFFF}));
}

TEST_P(VistorDriver, FailedLogReadKeepsTheRecordsReadSoFar) {
    Rig.With([](VistorModel& m) {
        for (std::uint32_t n = 0; n < 20; ++n) m.AddEvent(Record(n));
        return 0;
    });
    {
        auto lock = Rig.Transport->Lock();
        // Status, identification, then three records; the fourth comes back short.
        for (int i = 0; i < 2 + 3; ++i) Rig.Model->Faults.Inject(ModelFault::None);
        Rig.Model->Faults.Inject(ModelFault::Short);
    }
    TQoMemoryStream log;
    EXPECT_FALSE(P.ReadEventLog(&log, nullptr));
    // The three records read before the short reply stay in the stream, newest first.
    EXPECT_EQ(log.Bytes(), LogBytes({EventOf(kID, Record(19)), EventOf(kID, Record(18)), EventOf(kID, Record(17))}));
}

// Each TEST_P runs twice: once straight on the channel and once through the hub.
INSTANTIATE_TEST_SUITE_P(Paths, VistorDriver, testing::Values(Path::Direct, Path::BehindHub), PathParamName);

// ---------------------------------------------------------------------------

TEST(QoVistorDriver, QosimKindRunsAPanelBehindAHub) {
    qorsim::SimArgs args;
    std::string error;
    ASSERT_TRUE(args.Parse({"--id", "0x18000099", "--upgrade", "3", "--events", "4", "--hub", "--hub-id", "0x40000099"},
                           error));
    // The runner serves the simulated hub and its panel on a pseudo-terminal, and BindCom points
    // the channel's port number at it.
    auto runner = qorsim::VistorKind().Start(args, error);
    ASSERT_TRUE(runner) << error;
    ScopedDrivers drivers;
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, runner->SlavePath());
    devtest::RecordingController controller;
    auto* channel = controller.Add(
        std::make_unique<TQoSerialChannel>(&controller, 1, static_cast<std::uint8_t>(com), u""));
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    std::uint32_t id = 0;
    // Only the hub answers detection, so the ID found is the hub's and the channel switches to hub
    // mode.
    ASSERT_TRUE(channel->DetectSingleDeviceID(id));
    EXPECT_EQ(id, 0x40000099u);
    EXPECT_TRUE(channel->HubMode());
    auto* hub = dynamic_cast<StandInHub*>(channel->AddDevice(id, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    // The panel is reached only through the hub, at the ID given to --id.
    TQoVistor* panel = hub->AddPanel<TQoVistor>(0x18000099);
    ASSERT_TRUE(channel->Open(false));
    TQoMemoryStream log;
    ASSERT_TRUE(panel->ReadEventLog(&log, nullptr));
    // Four records, matching --events 4.
    EXPECT_EQ(log.Size(), 4 * sizeof(TQoEventMsg));
    channel->Close();
}
