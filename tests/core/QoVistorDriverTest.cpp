// The Vistor panel driver against the simulated Vistor panel over a
// pseudo-terminal, straight on the channel and through the simulated hub:
// the program image of every revision class, user keys, the master code,
// status and event log; and every transfer under the simulators' faults,
// where the result is either exact or a clean failure.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/core/PanelTestSupport.h"

using namespace paneltest;
using qorsim::VistorLogRecord;
using qorsim::VistorModel;

namespace {

const TQoKey kCode = qorsim::CodeKey("1");

// A panel whose memory is a pattern everywhere (so a stray write shows) and
// whose image is another.
std::shared_ptr<VistorModel> MakeVistor(std::uint32_t id, std::uint8_t upgrade, std::uint8_t seed = 3) {
    auto model = std::make_shared<VistorModel>(id, upgrade, kCode);
    for (std::size_t a = 0; a < model->State.Memory.size(); ++a)
        model->State.Memory[a] = static_cast<std::uint8_t>(0x5A ^ a ^ (a >> 8));
    model->SetImage(Pattern(model->ImageSize(), seed));
    return model;
}

Bytes ExpectedRead(const Bytes& image) {
    Bytes b{0x18};
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

VistorLogRecord Record(std::uint32_t n) {
    VistorLogRecord r;
    r.Time = 1500000000u + 61 * n;
    r.Code = static_cast<std::uint8_t>(1 + n % 250);
    r.Arg1 = static_cast<std::uint8_t>(n);
    r.Arg2 = static_cast<std::uint8_t>(n >> 8);
    r.Loops = {static_cast<std::uint8_t>(n), 0, 0, 0, 0, static_cast<std::uint8_t>(0x80 | n)};
    return r;
}

TQoEventMsg EventOf(std::uint32_t id, const VistorLogRecord& r) {
    TQoEventMsg m;
    m.ID = id;
    m.Date = DeviceTimeToDateTime(r.Time);
    m.Code = r.Code;
    m.Arg1 = r.Arg1;
    m.Arg2 = r.Arg2;
    m.Arg3 = r.Loops;
    return m;
}

std::vector<std::uint32_t> LogNumbersAsked(const std::vector<Bytes>& requests) {
    std::vector<std::uint32_t> out;
    for (const auto& r : requests)
        if (r[0] == 10) out.push_back(r[1] | (r[2] << 8) | (r[3] << 16) | (static_cast<std::uint32_t>(r[4]) << 24));
    return out;
}

std::string PathParamName(const testing::TestParamInfo<Path>& info) { return PathName(info.param); }

}  // namespace

// ---------------------------------------------------------------------------
// Every revision class: size, blocks, addresses, keys.

TEST(QoVistorDriver, EveryRevisionClassReadsItsWholeImageInExactBlocks) {
    struct Row {
        std::uint8_t upgrade;
        std::size_t size;
        std::size_t reads;
        Bytes lastRead;
        std::uint16_t maxKey;
    };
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

        TQoMemoryStream stream;
        stream.WriteU8(0xEE);
        RecordingProgress progress;
        ASSERT_TRUE(rig.Panel->ReadProgram(&stream, &progress));
        EXPECT_EQ(stream.Bytes(), ExpectedRead(image));
        EXPECT_EQ(stream.Position(), 0u);
        EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
        EXPECT_EQ(progress.Positions.back(), 0);
        EXPECT_TRUE(progress.NeverFallsAndStaysInRange());

        const auto reads = rig.MemoryRequests(6);
        ASSERT_EQ(reads.size(), row.reads);
        for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
            EXPECT_EQ(CountOf(reads[i]), 32);
            EXPECT_EQ(AddressOf(reads[i]), 32 * i);
        }
        EXPECT_EQ(reads.back(), row.lastRead);

        TVistorUserKey key{};
        ASSERT_TRUE(rig.Panel->ReadUserKey(row.maxKey, key));
        const std::size_t at = 1368 + 16 * (row.maxKey - 1u);
        EXPECT_EQ(rig.MemoryRequests(6), (std::vector<Bytes>{{6, 16, static_cast<std::uint8_t>(at),
                                                                static_cast<std::uint8_t>(at >> 8)}}));
        EXPECT_TRUE(std::equal(key.Key.begin(), key.Key.end(), image.begin() + at));
        EXPECT_TRUE(std::equal(key.ZoneMask.begin(), key.ZoneMask.end(), image.begin() + at + 7));
        EXPECT_TRUE(std::equal(key.ACS.begin(), key.ACS.end(), image.begin() + at + 13));
        // Past the highest key, and key 0 (which would reach into the service
        // keys), are refused after the identification alone.
        EXPECT_FALSE(rig.Panel->ReadUserKey(static_cast<std::uint16_t>(row.maxKey + 1), key));
        EXPECT_FALSE(rig.Panel->WriteUserKey(static_cast<std::uint16_t>(row.maxKey + 1), key));
        EXPECT_FALSE(rig.Panel->ReadUserKey(0, key));
        EXPECT_FALSE(rig.Panel->WriteUserKey(0, key));
        EXPECT_EQ(rig.PanelRequests(), (std::vector<Bytes>(4, Bytes{1})));
    }
}

TEST(QoVistorDriver, RevisionFourKeyTwoHundredIsTwoHalfWrites) {
    VistorRig rig(MakeVistor(0x18000052, 0x04), Path::Direct);
    TVistorUserKey key{};
    key.Key = {'1', '2', '3', 0, 0, 0, 0};
    key.ZoneMask = {1, 2, 3, 4, 5, 6};
    key.ACS = {7, 8, 9};
    ASSERT_TRUE(rig.Panel->WriteUserKey(200, key));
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
        auto lock = rig.Transport->Lock();
        for (int i = 0; i < 2; ++i) rig.Model->Faults.Inject(qorsim::ModelFault::None);  // identification, first half
        rig.Model->Faults.Inject(qorsim::ModelFault::Silent);
    }
    key.Key[0] = 'X';
    EXPECT_FALSE(rig.Panel->WriteUserKey(200, key));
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
        for (std::uint32_t n = 0; n < row.logged; ++n) model->AddEvent(Record(n));
        model->State.Status.LogNum = row.logNum;
        VistorRig rig(model, Path::Direct);
        TQoMemoryStream log;
        RecordingProgress progress;
        ASSERT_TRUE(rig.Panel->ReadEventLog(&log, &progress));
        EXPECT_EQ(log.Size(), 256 * sizeof(TQoEventMsg));
        const auto asked = LogNumbersAsked(rig.PanelRequests());
        ASSERT_EQ(asked.size(), 256u);
        EXPECT_EQ(asked.front(), row.logNum - 1);
        EXPECT_EQ(asked.back(), row.logNum - 256);
        EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
        // The newest record first.
        TQoMemoryStream first(Bytes(log.Bytes().begin(), log.Bytes().begin() + sizeof(TQoEventMsg)));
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
    Rig.PanelRequests();

    // Unchanged: every block written, addresses 0 to 15 included, and the
    // memory stays byte for byte.
    RecordingProgress progress;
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
    std::copy(changed.begin(), changed.begin() + 3424, expected.begin());
    EXPECT_EQ(Memory(), expected);
}

TEST_P(VistorDriver, FamilyByteAloneWritesZerosAndAWrongOneNothing) {
    TQoMemoryStream wrong = ProgramStream(0x10, Bytes(3424, 1));
    EXPECT_FALSE(P.WriteProgram(&wrong, nullptr));
    TQoMemoryStream empty;
    EXPECT_FALSE(P.WriteProgram(&empty, nullptr));
    EXPECT_TRUE(Rig.MemoryRequests(7).empty());

    const Bytes before = Memory();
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
    Rig.PanelRequests();
    // Revision 3 has 128 keys: 200 is refused without a memory request.
    EXPECT_FALSE(P.WriteUserKey(200, key));
    EXPECT_FALSE(P.ReadUserKey(129, key));
    EXPECT_EQ(Rig.PanelRequests(), (std::vector<Bytes>(2, Bytes{1})));
}

TEST_P(VistorDriver, MasterCode) {
    const TQoKey next = qorsim::CodeKey("8642");
    ASSERT_TRUE(P.WriteNewMasterCode(next));
    EXPECT_EQ(P.MasterCode(), next);
    EXPECT_EQ(Rig.With([](VistorModel& m) { return m.State.MasterCode; }), next);
    EXPECT_EQ(Rig.PanelRequests(), (std::vector<Bytes>{{18, '1', 0, 0, 0, 0, 0, 0, '8', '6', '4', '2', 0, 0, 0}}));
    EXPECT_TRUE(P.IsValidMasterCode());

    P.SetMasterCode(qorsim::CodeKey("1"));
    EXPECT_FALSE(P.WriteNewMasterCode(qorsim::CodeKey("3")));
    EXPECT_EQ(P.MasterCode(), qorsim::CodeKey("1"));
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
        m.Ring()[0x01020303 % 256] = Record(7);
        return 0;
    });
    ASSERT_TRUE(P.ReadStatus());
    TQoMemoryStream a, b;
    WriteStatusData(a, P.Status());
    WriteStatusData(b, status);
    EXPECT_EQ(a.Bytes(), b.Bytes());

    TQoEventMsg msg;
    ASSERT_TRUE(P.DoReadLogMsg(0x01020303, msg));
    EXPECT_EQ(LogBytes({msg}), LogBytes({EventOf(kID, Record(7))}));
    ASSERT_TRUE(P.ReadLogMsg(0x01020303, msg));
    EXPECT_NEAR(msg.Date, qor::platform::Now(), 60.0 / 86400.0);
    EXPECT_EQ(msg.Arg3, Record(7).Loops);
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()), (std::vector<std::uint32_t>{0x01020303, 0x01020303}));

    // A 44-byte reply is refused and changes nothing.
    Rig.With([](VistorModel& m) { return m.State.StatusOverride = Bytes(43, 0); });
    EXPECT_FALSE(P.ReadStatus());
    EXPECT_EQ(P.LogMsgNum(), 0x01020304u);
}

TEST_P(VistorDriver, EventLogNewestFirstThenTheRequestBelowZero) {
    Rig.With([](VistorModel& m) {
        for (std::uint32_t n = 0; n < 5; ++n) m.AddEvent(Record(n));
        return 0;
    });
    TQoMemoryStream log;
    log.WriteU8(0x77);
    RecordingProgress progress;
    ASSERT_TRUE(P.ReadEventLog(&log, &progress));
    std::vector<TQoEventMsg> expected;
    for (std::uint32_t n = 5; n-- > 0;) expected.push_back(EventOf(kID, Record(n)));
    EXPECT_EQ(log.Bytes(), LogBytes(expected));
    EXPECT_EQ(log.Position(), 0u);
    EXPECT_EQ(LogNumbersAsked(Rig.PanelRequests()), (std::vector<std::uint32_t>{4, 3, 2, 1, 0, 0xFFFFFFFF}));
    EXPECT_TRUE(progress.NeverFallsAndStaysInRange());
    EXPECT_EQ(progress.Processed, 5);

    // An empty log: the one request for 0xFFFFFFFF, and success.
    Rig.With([](VistorModel& m) {
        m.Ring().assign(m.Ring().size(), VistorLogRecord{});
        m.State.Status.LogNum = 0;
        return 0;
    });
    ASSERT_TRUE(P.ReadEventLog(&log, nullptr));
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
    EXPECT_EQ(log.Bytes(), LogBytes({EventOf(kID, Record(19)), EventOf(kID, Record(18)), EventOf(kID, Record(17))}));
}

INSTANTIATE_TEST_SUITE_P(Paths, VistorDriver, testing::Values(Path::Direct, Path::BehindHub), PathParamName);

// ---------------------------------------------------------------------------
// Under the simulators' faults: exact, or a clean failure.

class VistorFaults : public testing::TestWithParam<Path> {
protected:
    static constexpr std::uint32_t kID = 0x18000055;
    VistorRig Rig{MakeVistor(kID, 0x03), GetParam()};
    TQoVistor& P = *Rig.Panel;
    Bytes Original = Rig.With([](VistorModel& m) { return m.State.Memory; });

    void SetUp() override { ASSERT_TRUE(Rig.Open); }
    void Restore() {
        Rig.With([&](VistorModel& m) {
            m.State.Memory = Original;
            m.State.MasterCode = kCode;
            return 0;
        });
        P.SetMasterCode(kCode);
    }
    Bytes Memory() {
        return Rig.With([](VistorModel& m) { return m.State.Memory; });
    }
};

TEST_P(VistorFaults, ProgramRead) {
    const Bytes expected = ExpectedRead(Rig.With([](VistorModel& m) { return m.Image(); }));
    TQoMemoryStream stream;
    UnderEveryFault(
        Rig, ProgramFaults(Rig.BehindHub, 4), [&] { stream.Clear(); },
        [&] {
            stream.WriteU8(0x42);
            return P.ReadProgram(&stream, nullptr);
        },
        [&](bool ok) {
            if (ok) {
                EXPECT_EQ(stream.Bytes(), expected);
            } else {
                EXPECT_EQ(stream.Size(), 0u);
            }
            EXPECT_EQ(Memory(), Original);
        });
}

TEST_P(VistorFaults, ProgramWrite) {
    const Bytes changed = Pattern(3424, 17);
    Bytes expected = Original;
    std::copy(changed.begin(), changed.end(), expected.begin());
    UnderEveryFault(
        Rig, ProgramFaults(Rig.BehindHub, 3), [&] { Restore(); },
        [&] {
            TQoMemoryStream stream = ProgramStream(0x18, changed);
            return P.WriteProgram(&stream, nullptr);
        },
        [&](bool ok) {
            const Bytes memory = Memory();
            if (ok) {
                EXPECT_EQ(memory, expected);
            } else {
                for (std::size_t a = 0; a < memory.size(); ++a)
                    ASSERT_TRUE(memory[a] == Original[a] || memory[a] == expected[a]) << a;
            }
        });
}

TEST_P(VistorFaults, UserKeysAndMasterCode) {
    const std::size_t at = 1368 + 16 * 9;  // key 10
    TVistorUserKey key{};
    const TVistorUserKey sentinel{{9, 9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9}, {9, 9, 9}};
    UnderEveryFault(
        Rig, At(1), [&] { key = sentinel; }, [&] { return P.ReadUserKey(10, key); },
        [&](bool ok) {
            if (ok) {
                EXPECT_TRUE(std::equal(key.Key.begin(), key.Key.end(), Original.begin() + at));
                EXPECT_TRUE(std::equal(key.ACS.begin(), key.ACS.end(), Original.begin() + at + 13));
            } else {
                EXPECT_EQ(key.Key, sentinel.Key);
                EXPECT_EQ(key.ZoneMask, sentinel.ZoneMask);
                EXPECT_EQ(key.ACS, sentinel.ACS);
            }
        });
    const TVistorUserKey written{{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13}, {14, 15, 16}};
    UnderEveryFault(
        Rig, At(2), [&] { Restore(); }, [&] { return P.WriteUserKey(10, written); },
        [&](bool ok) {
            const Bytes memory = Memory();
            if (ok) {
                for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(memory[at + i], i + 1);
            }
            Bytes rest = memory;
            std::copy_n(Original.begin() + at, 16, rest.begin() + at);
            EXPECT_EQ(rest, Original);
        });
    const TQoKey next = qorsim::CodeKey("777");
    UnderEveryFault(
        Rig, At(0), [&] { Restore(); }, [&] { return P.WriteNewMasterCode(next); },
        [&](bool ok) {
            if (ok) {
                EXPECT_EQ(P.MasterCode(), next);
                EXPECT_EQ(Rig.With([](VistorModel& m) { return m.State.MasterCode; }), next);
            } else {
                EXPECT_EQ(P.MasterCode(), kCode);
            }
        });
}

TEST_P(VistorFaults, EventLog) {
    std::vector<TQoEventMsg> all;
    Rig.With([&](VistorModel& m) {
        for (std::uint32_t n = 0; n < 12; ++n) m.AddEvent(Record(n));
        return 0;
    });
    for (std::uint32_t n = 12; n-- > 0;) all.push_back(EventOf(kID, Record(n)));
    const Bytes full = LogBytes(all);
    TQoMemoryStream log;
    UnderEveryFault(
        Rig, At(4), [&] { log.Clear(); }, [&] { return P.ReadEventLog(&log, nullptr); },
        [&](bool ok) { ExpectWholeLogOrItsStart(ok, log, full); });
}

INSTANTIATE_TEST_SUITE_P(Paths, VistorFaults, testing::Values(Path::Direct, Path::BehindHub), PathParamName);

// ---------------------------------------------------------------------------

TEST(QoVistorDriver, QosimKindRunsAPanelBehindAHub) {
    qorsim::SimArgs args;
    std::string error;
    ASSERT_TRUE(args.Parse({"--id", "0x18000099", "--upgrade", "3", "--events", "4", "--hub", "--hub-id", "0x40000099"},
                           error));
    auto runner = qorsim::VistorKind().Start(args, error);
    ASSERT_TRUE(runner) << error;
    ScopedDrivers drivers;
    const unsigned com = linktest::NextCom();
    qorsim::BindCom(com, runner->SlavePath());
    devtest::RecordingController controller;
    auto* channel = controller.Add(std::make_unique<TQoSerialChannel>(&controller, 1, static_cast<std::uint8_t>(com), u""));
    channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    std::uint32_t id = 0;
    ASSERT_TRUE(channel->DetectSingleDeviceID(id));
    EXPECT_EQ(id, 0x40000099u);
    EXPECT_TRUE(channel->HubMode());
    auto* hub = dynamic_cast<StandInHub*>(channel->AddDevice(id, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    TQoVistor* panel = hub->AddPanel<TQoVistor>(0x18000099);
    ASSERT_TRUE(channel->Open(false));
    TQoMemoryStream log;
    ASSERT_TRUE(panel->ReadEventLog(&log, nullptr));
    EXPECT_EQ(log.Size(), 4 * sizeof(TQoEventMsg));
    channel->Close();
}
