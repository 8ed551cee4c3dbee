// The Pelna and Vistor drivers over UDP (a TQoNetChannel against the
// simulated panels on loopback): identification, program read and write,
// event log; and the program read under the faults only a datagram link has.
#include <gtest/gtest.h>

#include "tests/core/PanelTestSupport.h"

using namespace paneltest;
using qorsim::PelnaModel;
using qorsim::VistorModel;

namespace {

// Fills the whole image with the seeded pattern, then copies the model's own master code back in
// from offset 8, so the image the model is given still holds the code the model already has.
template <class M>
std::shared_ptr<M> WithImage(std::shared_ptr<M> model, std::uint8_t seed) {
    Bytes image = Pattern(model->ImageSize(), seed);
    std::copy(model->State.MasterCode.begin(), model->State.MasterCode.end(), image.begin() + 8);
    model->SetImage(image);
    return model;
}

}  // namespace

TEST(PanelsOverUdp, PelnaIdentificationProgramAndLog) {
    PelnaRig rig(WithImage(std::make_shared<PelnaModel>(0x10300061, 0x06), 5), Path::Direct, Line::Udp);
    ASSERT_TRUE(rig.Open);
    TQoPelna& p = *rig.Panel;

    std::uint32_t id = p.ID();
    std::uint8_t upgrade = 0;
    ASSERT_TRUE(p.ReadID(id, upgrade));
    EXPECT_EQ(id, 0x10300061u);
    EXPECT_EQ(upgrade, 0x06);
    EXPECT_TRUE(p.IsDeviceConnected());

    const Bytes before = rig.With([](PelnaModel& m) { return m.State.Memory; });
    const Bytes image = rig.With([](PelnaModel& m) { return m.Image(); });
    TQoMemoryStream stream;
    ASSERT_TRUE(p.ReadProgram(&stream, nullptr));
    // 1025 bytes: a leading family byte 0x10, then the 1024-byte image.
    ASSERT_EQ(stream.Size(), 1025u);
    EXPECT_EQ(stream.Bytes()[0], 0x10);
    // From image offset 15 on, the read is the image itself. Offsets 8 to 14, where WithImage put
    // the master code, come back as seven zeros, so the code is not handed out in a program read.
    EXPECT_TRUE(std::equal(stream.Bytes().begin() + 1 + 15, stream.Bytes().end(), image.begin() + 15));
    EXPECT_EQ(Bytes(stream.Bytes().begin() + 1 + 8, stream.Bytes().begin() + 1 + 15), Bytes(7, 0));
    // Writing that read straight back, zeros at 8 to 14 included, leaves the panel memory exactly
    // as before: those zeros do not reach the panel.
    ASSERT_TRUE(p.WriteProgram(&stream, nullptr));
    EXPECT_EQ(rig.With([](PelnaModel& m) { return m.State.Memory; }), before);

    const Bytes changed = Pattern(1024, 0x3C);
    TQoMemoryStream next = ProgramStream(0x10, changed);
    ASSERT_TRUE(p.WriteProgram(&next, nullptr));
    const Bytes after = rig.With([](PelnaModel& m) { return m.Image(); });
    // After a changed write, the first 16 image bytes are still the old ones, and every byte from
    // 16 on comes from the new stream.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 16, image.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 16, after.end(), changed.begin() + 16));

    rig.With([](PelnaModel& m) {
        // Six events; the time stamp, the code and a third-argument byte are all derived from n.
        for (std::uint8_t n = 1; n <= 6; ++n) m.AddEvent({1600000000u + n, n, n, 0, n});
        return 0;
    });
    TQoMemoryStream log;
    ASSERT_TRUE(p.ReadEventLog(&log, nullptr));
    ASSERT_EQ(log.Size(), 6 * sizeof(TQoEventMsg));
    // The log comes back newest first: the record added last (n = 6) is read first.
    for (std::uint8_t n = 6; n >= 1; --n) {
        const TQoEventMsg m = ReadEventMsg(log);
        EXPECT_EQ(m.Code, n);
        EXPECT_EQ(m.Arg3[0], n);
        const double date = m.Date;  // out of the packed record first
        // Each record's date is its device time stamp converted by DeviceTimeToDateTime.
        EXPECT_EQ(date, DeviceTimeToDateTime(1600000000u + n));
    }
}

TEST(PanelsOverUdp, VistorIdentificationProgramAndLog) {
    VistorRig rig(WithImage(std::make_shared<VistorModel>(0x18000062, 0x03), 6), Path::Direct, Line::Udp);
    ASSERT_TRUE(rig.Open);
    TQoVistor& p = *rig.Panel;

    std::uint8_t revision = 0;
    ASSERT_TRUE(p.ReadRevision(revision));
    EXPECT_EQ(revision, 3);

    const Bytes before = rig.With([](VistorModel& m) { return m.State.Memory; });
    const Bytes image = rig.With([](VistorModel& m) { return m.Image(); });
    TQoMemoryStream stream;
    ASSERT_TRUE(p.ReadProgram(&stream, nullptr));
    // 3425 bytes: the family byte, then all 3424 image bytes. Unlike the Pelna read, nothing at
    // the start is blanked.
    ASSERT_EQ(stream.Size(), 3425u);
    EXPECT_TRUE(std::equal(stream.Bytes().begin() + 1, stream.Bytes().end(), image.begin()));
    ASSERT_TRUE(p.WriteProgram(&stream, nullptr));
    EXPECT_EQ(rig.With([](VistorModel& m) { return m.State.Memory; }), before);

    const Bytes changed = Pattern(3424, 0x71);
    TQoMemoryStream next = ProgramStream(0x18, changed);
    ASSERT_TRUE(p.WriteProgram(&next, nullptr));
    // A changed write replaces the Vistor image in full, its first 16 bytes included.
    EXPECT_EQ(rig.With([](VistorModel& m) { return m.Image(); }), changed);

    rig.With([](VistorModel& m) {
        for (std::uint8_t n = 1; n <= 7; ++n) m.AddEvent({1500000000u + n, n, n, 0, {0, 0, 0, 0, 0, n}});
        return 0;
    });
    TQoMemoryStream log;
    ASSERT_TRUE(p.ReadEventLog(&log, nullptr));
    ASSERT_EQ(log.Size(), 7 * sizeof(TQoEventMsg));
    // Seven records, newest first; here the marker sits in the last third-argument byte.
    for (std::uint8_t n = 7; n >= 1; --n) {
        const TQoEventMsg m = ReadEventMsg(log);
        EXPECT_EQ(m.Code, n);
        EXPECT_EQ(m.Arg3[5], n);
    }
}

TEST(PanelsOverUdp, PanelsBehindTheHub) {
    {
        VistorRig rig(WithImage(std::make_shared<VistorModel>(0x18000064, 0x05), 8), Path::BehindHub, Line::Udp);
        ASSERT_TRUE(rig.Open);
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        ASSERT_TRUE(rig.Panel->ReadID(id, upgrade));
        EXPECT_EQ(id, 0x18000064u);
        EXPECT_EQ(upgrade, 0x05);
        rig.With([](VistorModel& m) {
            for (std::uint8_t n = 1; n <= 3; ++n) m.AddEvent({1500000000u + n, n, n, 0, {n, 0, 0, 0, 0, 0}});
            return 0;
        });
        TQoMemoryStream log;
        ASSERT_TRUE(rig.Panel->ReadEventLog(&log, nullptr));
        EXPECT_EQ(log.Size(), 3 * sizeof(TQoEventMsg));
        TVistorUserKey key{};
        ASSERT_TRUE(rig.Panel->ReadUserKey(255, key));
        const Bytes image = rig.With([](VistorModel& m) { return m.Image(); });
        // Key 255 is compared at image offset 1368 + 16 * 254, that is, keys 16 bytes apart from
        // key 1 at 1368.
        EXPECT_TRUE(std::equal(key.Key.begin(), key.Key.end(), image.begin() + 1368 + 16 * 254));
    }
    PelnaRig rig(WithImage(std::make_shared<PelnaModel>(0x10500065, 0x05), 9), Path::BehindHub, Line::Udp);
    ASSERT_TRUE(rig.Open);
    const Bytes image = rig.With([](PelnaModel& m) { return m.Image(); });
    TQoMemoryStream stream;
    ASSERT_TRUE(rig.Panel->ReadProgram(&stream, nullptr));
    // This revision's image is 1008 bytes, so the stream is 1009. The blanking of offsets 8 to 14
    // still applies, which is why the compare pairs stream offset 16 with image offset 15.
    ASSERT_EQ(stream.Size(), 1009u);
    EXPECT_TRUE(std::equal(stream.Bytes().begin() + 16, stream.Bytes().end(), image.begin() + 15));
    const TQoKey next = qorsim::CodeKey("31337");
    // The new master code, written over the hub, lands in the model's state.
    ASSERT_TRUE(rig.Panel->WriteNewMasterCode(next));
    EXPECT_EQ(rig.With([](PelnaModel& m) { return m.State.MasterCode; }), next);
}

TEST(PanelsOverUdpFaults, ProgramReadIsExactOrFailsCleanly) {
    VistorRig rig(WithImage(std::make_shared<VistorModel>(0x18000063, 0x03), 7), Path::Direct, Line::Udp);
    ASSERT_TRUE(rig.Open);
    // The exact read that every successful attempt must match: Vistor family byte 0x18, followed
    // by the whole image.
    Bytes expected{0x18};
    const Bytes image = rig.With([](VistorModel& m) { return m.Image(); });
    expected.insert(expected.end(), image.begin(), image.end());
    const Fault faults[] = {{Fault::ForeignSender}, {Fault::Oversize},  {Fault::HoldUntilNext}, {Fault::Split},
                            {Fault::GarbageFirst},  {Fault::LongReply}, {Fault::ShortReply},    {Fault::Silence}};
    std::size_t failures = 0;
    for (const Fault& f : faults) {
        SCOPED_TRACE(FaultName(f));
        // Faults are cleared before each case and again after it, so no leftover fault reaches the
        // next case or the final read.
        rig.ClearFaults();
        // Six clean entries go ahead of the fault, so it falls on a later exchange of the read
        // rather than its first.
        for (int i = 0; i < 6; ++i) rig.Transport->InjectFault({Fault::None});
        rig.Transport->InjectFault(f);
        TQoMemoryStream stream;
        const bool ok = rig.Panel->ReadProgram(&stream, nullptr);
        rig.ClearFaults();
        // Only two outcomes pass: the exact image, or a failure with an empty stream. A partial or
        // altered image fails the test.
        if (ok) {
            EXPECT_EQ(stream.Bytes(), expected);
        } else {
            EXPECT_EQ(stream.Size(), 0u);
            ++failures;
        }
    }
    // Every one of the eight faults must actually end in failure, not just be survived.
    EXPECT_EQ(failures, std::size(faults));
    // A reply held back past its exchange is never taken for a later block.
    TQoMemoryStream stream;
    ASSERT_TRUE(rig.Panel->ReadProgram(&stream, nullptr));
    EXPECT_EQ(stream.Bytes(), expected);
}
