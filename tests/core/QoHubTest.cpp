// The hub driver against the simulated hub over a pseudo-terminal: its own
// operations, the program (read and written unchanged, blocks that must be
// whole), the child table and the children it brings in and out, the event
// log (order, end, capacity), and the child list itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/QoManager.h"
#include "core/QoMasterCode.h"
#include "platform/Clock.h"
#include "tests/core/HubTestSupport.h"

using namespace hubtest;
using qorsim::ModelFault;

namespace {

// Builds the stream form of a hub program: the hub family byte followed by the memory image, the
// same shape ReadProgram returns.
TQoMemoryStream ProgramStream(const Bytes& image) {
    Bytes bytes{kFamilyHub};
    bytes.insert(bytes.end(), image.begin(), image.end());
    return TQoMemoryStream(bytes);
}

// Copies bytes [from, from + count) out of the simulated hub's memory under the model's lock.
Bytes MemoryOf(HubRig& rig, std::size_t from, std::size_t count) {
    return rig.WithModel([&](qorsim::HubDeviceModel& m) {
        return Bytes(m.Device.Memory.begin() + static_cast<std::ptrdiff_t>(from),
                     m.Device.Memory.begin() + static_cast<std::ptrdiff_t>(from + count));
    });
}

// Places the image at address 0 of the simulated hub's memory; the driver only sees it on its next
// ReadProgram.
void SetProgram(HubRig& rig, const Bytes& image) {
    rig.WithModel([&](qorsim::HubDeviceModel& m) { std::copy(image.begin(), image.end(), m.Device.Memory.begin()); });
}

// Rewinds and reads whole TQoEventMsg records; any leftover bytes mean the log stream was not a
// whole number of records.
std::vector<TQoEventMsg> Records(TQoMemoryStream& s) {
    std::vector<TQoEventMsg> out;
    s.SetPosition(0);
    while (s.Remaining() >= sizeof(TQoEventMsg)) out.push_back(ReadEventMsg(s));
    EXPECT_EQ(s.Remaining(), 0u);
    return out;
}

}  // namespace

TEST(QoHub, OwnOperationsGoStraightToTheHub) {
    HubRig rig;
    TQoHub& hub = *rig.Hub;
    ASSERT_TRUE(rig.Channel->Connected());
    ASSERT_TRUE(rig.Channel->HubMode());
    EXPECT_EQ(hub.MasterCode(), QoMasterCodeDefaults().Hub);

    // Preset to 9 so a passing check proves ReadRevision wrote the value.
    std::uint8_t revision = 9;
    ASSERT_TRUE(hub.ReadRevision(revision));
    EXPECT_EQ(revision, 1);

    rig.WithModel([](qorsim::HubDeviceModel& m) {
        m.Device.LogNumOverride = 0x01020304;
        m.Device.InboxMsgCount = 7;
    });
    ASSERT_TRUE(hub.ReadStatus());
    const TQHubStatusData status = hub.StatusData();
    const std::uint32_t logNum = status.LogNum;  // copied out of the packed record
    const std::uint8_t inbox = status.InboxMsgCount;
    EXPECT_EQ(logNum, 0x01020304u);
    EXPECT_EQ(inbox, 7);
    EXPECT_EQ(hub.LogMsgNum(), 0x01020304u);
    // Seven bytes: refused, the status stays.
    rig.WithModel([](qorsim::HubDeviceModel& m) { m.Device.StatusOverride = Bytes{1, 0, 0, 0, 2, 3}; });
    EXPECT_FALSE(hub.ReadStatus());
    // A refused status reply leaves the previously read log number in place.
    EXPECT_EQ(hub.LogMsgNum(), 0x01020304u);

    // Master mode, code and clock: the base transactions, straight.
    ASSERT_TRUE(hub.OpenMasterMode(1));
    // OpenMasterMode(1) switches the simulated device into master mode.
    EXPECT_TRUE(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.MasterMode; }));
    EXPECT_TRUE(hub.CloseMasterMode(0));
    EXPECT_TRUE(hub.IsValidMasterCode());
    ASSERT_TRUE(hub.WriteNewMasterCode(qorsim::CodeKey("7777")));
    EXPECT_EQ(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.MasterCode; }), qorsim::CodeKey("7777"));
    const double when = 44500.25;
    ASSERT_TRUE(hub.WriteRTC(when));
    double read = 0;
    ASSERT_TRUE(hub.ReadRTC(read));
    // The read-back is allowed to differ by 1.5 seconds, written as a fraction of a day.
    EXPECT_NEAR(read, when, 1.5 / 86400);
    // Only the driver's copy of the code changes; the hub still holds "7777", so opening master
    // mode is refused.
    hub.SetMasterCode(qorsim::CodeKey("1"));
    EXPECT_FALSE(hub.OpenMasterMode(0));

    // Memory: address (2), count, 0; the reply's data after four bytes.
    Bytes data(26);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xC0 + i);
    // The write is given kMaxWriteData as its count while the data holds 26 bytes; the check below
    // shows 26 bytes landing at 0x123.
    ASSERT_TRUE(hub.WriteMemory(0x0123, TQoHub::kMaxWriteData, data));
    EXPECT_EQ(MemoryOf(rig, 0x123, 26), data);
    // One above the write limit is refused, even though the buffer holds enough data.
    EXPECT_FALSE(hub.WriteMemory(0x0123, static_cast<std::uint8_t>(TQoHub::kMaxWriteData + 1), Bytes(40, 0)));
    std::array<std::uint8_t, 26> back{};
    std::uint8_t count = 26;
    ASSERT_TRUE(hub.ReadMemory(0x0123, count, back));
    EXPECT_EQ(count, 26);
    EXPECT_EQ(Bytes(back.begin(), back.end()), data);
    // More data than the caller's buffer holds: refused.
    std::array<std::uint8_t, 8> small{};
    count = 16;
    EXPECT_FALSE(hub.ReadMemory(0, count, small));
    // On refusal the requested count is left untouched.
    EXPECT_EQ(count, 16);

    // Writes kMaxRFWriteData bytes taken from a 100-byte buffer. The read-back's last byte of 58
    // being 0x77 shows at least that many were written.
    ASSERT_TRUE(hub.WriteRFMemory(0x20, TQoHub::kMaxRFWriteData, Bytes(100, 0x77)));
    std::array<std::uint8_t, 58> rf{};
    count = 58;
    ASSERT_TRUE(hub.ReadRFMemory(0x20, count, rf));
    EXPECT_EQ(count, 58);
    EXPECT_EQ(rf[57], 0x77);

    // Drains the requests seen so far, so the next Fresh returns only the single ReadMemory below.
    rig.Requests.Fresh(rig.Sim);
    count = 4;
    // The address masked to 12 bits is 0x0BCD; the expected frame carries it low byte first (0xCD,
    // 0x0B), then count 4, then 0.
    ASSERT_TRUE(hub.ReadMemory(0xABCD & 0x0FFF, count, back));
    const auto requests = rig.Requests.Fresh(rig.Sim);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Mode, qorsim::LinkMode::Hub);
    EXPECT_EQ(requests[0].Address, kHubID);
    EXPECT_EQ(requests[0].Data, (Bytes{6, 0xCD, 0x0B, 4, 0}));

    // A hub without a channel sends nothing and fails.
    TQoHub lone(nullptr, kHubID, u"", nullptr);
    // With no owner there is no channel to send on, so every operation returns false.
    EXPECT_FALSE(lone.ReadStatus());
    EXPECT_FALSE(lone.ReadMemory(0, count, back));
    TQoMemoryStream s;
    EXPECT_FALSE(lone.ReadProgram(&s, nullptr));
    EXPECT_FALSE(lone.ReadEventLog(&s, nullptr));
    EXPECT_FALSE(lone.FlushInternalBuffer());
}

TEST(QoHub, ProgramIsReadAndWrittenUnchanged) {
    HubRig rig;
    const Bytes image = ProgramImage({kPelnaID, kPowerID, kVistorID});
    SetProgram(rig, image);

    TQoMemoryStream read;
    // Prefilled so the check below proves ReadProgram replaces the stream's content rather than
    // appending to it.
    read.WriteBuffer("junk", 4);
    RecordingProgress progress;
    ASSERT_TRUE(rig.Hub->ReadProgram(&read, &progress));
    Bytes expected{kFamilyHub};
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(read.Bytes(), expected);
    EXPECT_EQ(read.Position(), 0u);
    // The child table in the image decides the children, kept in table order.
    EXPECT_EQ(rig.ChildIDs(), (std::vector<std::uint32_t>{kPelnaID, kPowerID, kVistorID}));
    EXPECT_NE(dynamic_cast<TQoPelna*>(rig.Hub->GetDeviceByID(kPelnaID)), nullptr);
    EXPECT_NE(dynamic_cast<TQoAmpora*>(rig.Hub->GetDeviceByID(kPowerID)), nullptr);
    EXPECT_NE(dynamic_cast<TQoVistor*>(rig.Hub->GetDeviceByID(kVistorID)), nullptr);
    // New children get the model's default master code.
    auto* panel = dynamic_cast<TQoBaseDevice*>(rig.Hub->GetDeviceByID(kPelnaID));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->MasterCode(), QoMasterCodeDefaults().Panel);
    EXPECT_EQ(progress.Positions.front(), 0);
    // Progress reaches 100 on the last step, then is reset to 0.
    EXPECT_EQ(progress.Positions[progress.Positions.size() - 2], 100);
    EXPECT_EQ(progress.Positions.back(), 0);
    // Sixteen processing turns: one per 16-byte block of the 256-byte image.
    EXPECT_EQ(progress.Processed, 16);

    // Written back as read: every block, addresses 0 to 15 too, and the
    // hub's memory is what it was.
    rig.WithModel([](qorsim::HubDeviceModel& m) {
        // 0xEE marks every byte the write does not touch.
        std::fill(m.Device.Memory.begin(), m.Device.Memory.begin() + 256, 0xEE);
        m.Device.MemoryWrites.clear();
    });
    RecordingProgress writeProgress;
    ASSERT_TRUE(rig.Hub->WriteProgram(&read, &writeProgress));
    EXPECT_EQ(MemoryOf(rig, 0, 256), image);
    std::vector<std::uint16_t> addresses;
    for (std::uint16_t a = 0; a < 256; a += 16) addresses.push_back(a);
    // Blocks are written in address order, one write at each 16th address from 0 to 240.
    EXPECT_EQ(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.MemoryWrites; }), addresses);
    EXPECT_EQ(writeProgress.Processed, 0);  // no user-interface turns while writing
    EXPECT_EQ(writeProgress.Positions.back(), 0);
    // WriteProgram leaves the caller's stream at position 0.
    EXPECT_EQ(read.Position(), 0u);
    EXPECT_EQ(rig.ChildIDs(), (std::vector<std::uint32_t>{kPelnaID, kPowerID, kVistorID}));

    // And read again, byte for byte.
    TQoMemoryStream again;
    // A second read with no progress object must give the same bytes.
    ASSERT_TRUE(rig.Hub->ReadProgram(&again, nullptr));
    EXPECT_EQ(again.Bytes(), expected);
}

TEST(QoHub, WriteProgramTakesOnlyAHubProgram) {
    HubRig rig;
    rig.Requests.Fresh(rig.Sim);
    // An empty stream, a stream led by another byte, and a lone byte: none is accepted as a hub
    // program.
    for (Bytes bytes : {Bytes{}, Bytes{0x10, 1, 2, 3}, Bytes{0x41}}) {
        TQoMemoryStream s(bytes);
        EXPECT_FALSE(rig.Hub->WriteProgram(&s, nullptr));
    }
    EXPECT_FALSE(rig.Hub->WriteProgram(nullptr, nullptr));
    // The checks come before any transaction, so the simulated hub saw no request.
    EXPECT_TRUE(rig.Requests.Fresh(rig.Sim).empty());  // nothing was sent

    // Short: padded with zeros; long: cut at 256 bytes.
    rig.WithModel(
        [](qorsim::HubDeviceModel& m) { std::fill(m.Device.Memory.begin(), m.Device.Memory.begin() + 300, 0xEE); });
    TQoMemoryStream shortStream(Bytes{kFamilyHub, 1, 2, 3});
    ASSERT_TRUE(rig.Hub->WriteProgram(&shortStream, nullptr));
    Bytes padded(256, 0);
    // Comma operator: three assignments in one statement.
    padded[0] = 1, padded[1] = 2, padded[2] = 3;
    EXPECT_EQ(MemoryOf(rig, 0, 256), padded);
    // Padding is done on a copy, so the caller's stream keeps its four bytes.
    EXPECT_EQ(shortStream.Size(), 4u);  // the caller's stream is left as it was

    Bytes longBytes(1 + 300, 0x5A);
    longBytes[0] = kFamilyHub;
    TQoMemoryStream longStream(longBytes);
    ASSERT_TRUE(rig.Hub->WriteProgram(&longStream, nullptr));
    EXPECT_EQ(MemoryOf(rig, 0, 256), Bytes(256, 0x5A));
    // Bytes from 256 on keep their 0xEE marker, so nothing past the program area is written.
    EXPECT_EQ(MemoryOf(rig, 256, 44), Bytes(44, 0xEE));
}

TEST(QoHub, ChildTableDecidesTheChildren) {
    std::vector<std::uint32_t> full;
    // Alternating IDs fill all 32 places; for example i = 2 gives 0x60000102 and i = 3 gives
    // 0x10000103.
    for (std::uint32_t i = 0; i < 32; ++i) full.push_back((i % 3 == 2 ? 0x60000100u : 0x10000100u) + i);
    struct Case {
        const char* Name;
        std::vector<std::uint32_t> Before;  // children before (by an earlier program)
        std::vector<std::uint32_t> Table;
        std::vector<std::uint32_t> After;
    };
    // The table's first bad entry ends it, and the entries after it are ignored. A stale child not
    // in the table is removed. A surviving child keeps its place, while new children are added
    // after the survivors.
    const Case cases[] = {
        {"an entry 0 ends the table", {}, {kPelnaID, kPowerID, 0, kVistorID}, {kPelnaID, kPowerID}},
        {"a hub ID ends the table before it starts", {kPelnaID, kPowerID}, {0x40000099, kPelnaID}, {}},
        {"an unknown family ends the table", {}, {kVistorID, 0x22000001, kPelnaID}, {kVistorID}},
        {"an empty table removes every child", {kPelnaID, kVistorID, kPowerID}, {}, {}},
        {"a changed table removes and adds",
         {kPelnaID, kVistorID, kPowerID},
         {0x60000050, kVistorID, 0x10000051},
         {kVistorID, 0x60000050, 0x10000051}},
        {"a listed child stays where it is", {kPowerID, kPelnaID}, {kPelnaID, kPowerID}, {kPowerID, kPelnaID}},
        {"an ID listed twice gets one child", {}, {kPelnaID, kPelnaID, kPowerID}, {kPelnaID, kPowerID}},
        {"all 32 places", {kVistorID}, full, full},
    };
    const auto sorted = [](std::vector<std::uint32_t> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        HubRig rig;
        // Loading Before first gives the driver existing children, so removal and kept order can
        // be seen.
        if (!c.Before.empty()) {
            SetProgram(rig, ProgramImage(c.Before));
            TQoMemoryStream s;
            ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
            ASSERT_EQ(rig.ChildIDs(), c.Before);
        }
        SetProgram(rig, ProgramImage(c.Table));
        TQoMemoryStream s;
        ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
        EXPECT_EQ(rig.ChildIDs(), c.After);
        EXPECT_EQ(rig.Hub->DeviceCount(), c.After.size());

        // Writing a program follows its table the same way.
        TQoMemoryStream back = ProgramStream(ProgramImage(c.Before));
        ASSERT_TRUE(rig.Hub->WriteProgram(&back, nullptr));
        EXPECT_EQ(sorted(rig.ChildIDs()), sorted(c.Before));
    }
}

TEST(QoHub, ChildrenLeaveWithTheirEventsAndDuplicatesAreRefused) {
    HubRig rig;
    SetProgram(rig, ProgramImage({kPelnaID, kVistorID, kPowerID}));
    TQoMemoryStream s;
    ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
    // The polling thread tags a device when it reports it; only those leave
    // with an event.
    rig.Hub->GetDeviceByID(kPelnaID)->SetTag(1);
    rig.Hub->GetDeviceByID(kPowerID)->SetTag(5);
    SetProgram(rig, ProgramImage({kVistorID}));
    ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
    // Only the two tagged children produce removal events; the untagged one stays.
    EXPECT_EQ(rig.Controller.Events, (std::vector<std::string>{"device- 60000043", "device- 10000041"}));
    EXPECT_EQ(rig.ChildIDs(), std::vector<std::uint32_t>{kVistorID});

    // An ID that another hub of the channel already has gets no child.
    TQoHub* other = dynamic_cast<TQoHub*>(rig.Channel->AddDevice(0x40000032, u"", nullptr));
    ASSERT_NE(other, nullptr);
    ASSERT_NE(other->AddDevice(kPowerID, u"", nullptr), nullptr);
    SetProgram(rig, ProgramImage({kVistorID, kPowerID, kPelnaID}));
    ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
    // kPowerID is skipped, but kPelnaID after it is still added, so a duplicate does not end the
    // table.
    EXPECT_EQ(rig.ChildIDs(), (std::vector<std::uint32_t>{kVistorID, kPelnaID}));

    // ... and so does an ID of another channel of the controller.
    TQoController controller(nullptr);
    TQoChannel* first = controller.AddChannel(1, std::uint8_t{1}, u"");
    TQoChannel* second = controller.AddChannel(2, std::uint8_t{2}, u"");
    auto* hub = dynamic_cast<TQoHub*>(first->AddDevice(0x40000033, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    ASSERT_NE(second->AddDevice(0x18000077, u"", nullptr), nullptr);
    EXPECT_EQ(hub->AddDevice(0x18000077, u"", nullptr), nullptr);
    // A neighbouring ID that no other channel holds is accepted.
    EXPECT_NE(hub->AddDevice(0x18000078, u"", nullptr), nullptr);
}

TEST(QoHub, AddDeviceTakesPanelsAndPowerSuppliesOnly) {
    HubRig rig;
    TQoHub& hub = *rig.Hub;
    const TQoKey code = qorsim::CodeKey("42");
    // A given master code and a non-ASCII description are both kept on the new child.
    auto* panel = dynamic_cast<TQoBaseDevice*>(hub.AddDevice(kVistorID, u"склад", &code));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->MasterCode(), code);
    EXPECT_EQ(panel->Description(), u"склад");
    EXPECT_EQ(panel->Owner(), &hub);
    EXPECT_EQ(panel->OwnerChannel(), rig.Channel);
    auto* power = dynamic_cast<TQoAmpora*>(hub.AddDevice(kPowerID, u"", &code));
    ASSERT_NE(power, nullptr);

    EXPECT_EQ(hub.AddDevice(kVistorID, u"", nullptr), nullptr);   // there already
    EXPECT_EQ(hub.AddDevice(0x40000099, u"", nullptr), nullptr);  // no hub behind a hub
    EXPECT_EQ(hub.AddDevice(0x22000001, u"", nullptr), nullptr);  // no such family
    EXPECT_EQ(hub.AddDevice(kHubID, u"", nullptr), nullptr);
    // Only the two valid adds count; the four refused ones leave no child.
    EXPECT_EQ(hub.DeviceCount(), 2);

    EXPECT_EQ(hub.GetDeviceByIndex(1), power);
    EXPECT_EQ(hub.GetDeviceByIndex(2), nullptr);
    EXPECT_TRUE(hub.IsDeviceIDPresent(kPowerID));
    hub.RemoveDevice(power);
    // Removing null or an unknown ID does nothing.
    hub.RemoveDevice(nullptr);
    hub.RemoveDeviceByID(0x10009999);
    EXPECT_EQ(hub.DeviceCount(), 1);
    EXPECT_FALSE(hub.IsDeviceIDPresent(kPowerID));
    // The removed child had no tag, so no event is raised.
    EXPECT_TRUE(rig.Controller.Events.empty());  // no Tag: no event

    // A hub that is not on a serial or UDP channel adds nothing.
    TQoHub lone(nullptr, kHubID, u"", nullptr);
    // A hub whose owner is null or a plain TQoObject has no serial or UDP channel, so it refuses
    // children.
    EXPECT_EQ(lone.AddDevice(kPelnaID, u"", nullptr), nullptr);
    TQoObject root(nullptr);
    TQoHub underRoot(&root, kHubID, u"", nullptr);
    EXPECT_EQ(underRoot.AddDevice(kPelnaID, u"", nullptr), nullptr);
}

TEST(QoHub, StreamsWithItsChildren) {
    UseRealFamilies();
    TQoSerialChannel channel(nullptr, 1, 3, u"");
    auto* hub = dynamic_cast<TQoHub*>(channel.AddDevice(kHubID, u"главный", nullptr));
    ASSERT_NE(hub, nullptr);
    hub->SetMasterCode(qorsim::CodeKey("9876"));
    ASSERT_NE(hub->AddDevice(kPelnaID, u"first", nullptr), nullptr);
    ASSERT_NE(hub->AddDevice(kVistorID, u"", nullptr), nullptr);

    TQoSerialChannel loaded(nullptr, 1, 3, u"");
    TQoMemoryStream whole;
    // Saving the channel and loading into a fresh one round-trips the hub and its children;
    // nothing is left unread.
    channel.SaveChildItemsToStream(whole);
    whole.SetPosition(0);
    loaded.LoadChildItemsFromStream(whole);
    EXPECT_EQ(whole.Remaining(), 0u);
    // Loading a hub child puts the new channel into hub mode.
    EXPECT_TRUE(loaded.HubMode());
    auto* back = dynamic_cast<TQoHub*>(loaded.GetDeviceByID(kHubID));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Description(), u"главный");
    EXPECT_EQ(back->MasterCode(), qorsim::CodeKey("9876"));
    ASSERT_EQ(back->DeviceCount(), 2);
    EXPECT_NE(dynamic_cast<TQoPelna*>(back->GetDeviceByIndex(0)), nullptr);
    EXPECT_NE(dynamic_cast<TQoVistor*>(back->GetDeviceByIndex(1)), nullptr);
    // Loaded children resolve their channel through the new hub to the new channel.
    EXPECT_EQ(dynamic_cast<TQoSimpleDevice*>(back->GetDeviceByIndex(0))->OwnerChannel(), &loaded);
    // Only the hub's class name is registered with the creator; the Ampora name is not.
    EXPECT_TRUE(ObjectItemCreator.IsRegistered(u"TQoHub"));
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoAmpora"));

    // Two children of one ID, as only a stream can make: the lookup finds
    // the later one.
    hub->GetDeviceByIndex(1)->SetDescription(u"second");
    // The second child is renamed so the lookup below can tell which one it found.
    TQoMemoryStream block;
    hub->SaveToStream(block);
    auto& bytes = block.Bytes();
    // The second child's ID (the Vistor's) becomes the first's.
    const Bytes vistor{0x42, 0x00, 0x00, 0x18};
    // Finds the child's ID as the saved block stores it and overwrites it with the other child's,
    // giving two children of one ID.
    auto at = std::search(bytes.begin(), bytes.end(), vistor.begin(), vistor.end());
    ASSERT_NE(at, bytes.end());
    const Bytes pelna{0x41, 0x00, 0x00, 0x10};
    std::copy(pelna.begin(), pelna.end(), at);
    TQoHub twice(&loaded, 0, u"", nullptr);
    block.SetPosition(0);
    twice.LoadFromStream(block);
    ASSERT_EQ(twice.DeviceCount(), 2);
    // The lookup returns the later of the two children.
    EXPECT_EQ(twice.GetDeviceByID(kPelnaID)->Description(), u"second");

    // A hub under a hub is refused by the stream.
    TQoMemoryStream nested;
    // A hand-built child list with one entry named TQoHub, holding a hub block, then a hub ID, an
    // empty description and a code.
    nested.WriteU32(0);
    nested.WriteU32(1);
    nested.WriteText32(u"TQoHub");
    TQoHub inner(nullptr, 0x40000099, u"", nullptr);
    inner.SaveToStream(nested);
    nested.WriteU32(kHubID);
    nested.WriteText32(u"");
    WriteKey(nested, qorsim::CodeKey("1"));
    nested.SetPosition(0);
    TQoHub outer(&loaded, 0, u"", nullptr);
    // A hub loaded as a child of a hub makes loading throw EQoError.
    EXPECT_THROW(outer.LoadFromStream(nested), EQoError);
}

TEST(QoHub, ShortOrLongBlocksFailTheProgramRead) {
    HubRig rig;
    SetProgram(rig, ProgramImage({kPelnaID}));
    TQoMemoryStream s;
    ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
    ASSERT_EQ(rig.ChildIDs(), std::vector<std::uint32_t>{kPelnaID});
    SetProgram(rig, ProgramImage({kVistorID, kPowerID}));

    // The identification, then the blocks: the ninth block (the first of the
    // child table) comes back short, or long, or not at all.
    for (ModelFault fault : {ModelFault::Short, ModelFault::Long, ModelFault::Silent, ModelFault::WrongEcho}) {
        // Nine clean replies come first: the identification and eight blocks; then the fault hits
        // the first block of the child table.
        SCOPED_TRACE(static_cast<int>(fault));
        rig.WithModel([&](qorsim::HubDeviceModel& m) {
            for (int i = 0; i < 9; ++i) m.Faults.Inject(ModelFault::None);
            m.Faults.Inject(fault);
        });
        TQoMemoryStream failed;
        failed.WriteBuffer("old", 3);
        EXPECT_FALSE(rig.Hub->ReadProgram(&failed, nullptr));
        // A failed read empties the caller's stream instead of leaving "old" in it.
        EXPECT_EQ(failed.Size(), 0u);
        // The children from the last good read stay, so a failed read changes no child.
        EXPECT_EQ(rig.ChildIDs(), std::vector<std::uint32_t>{kPelnaID});
        rig.WithModel([](qorsim::HubDeviceModel& m) { m.Faults.Clear(); });
    }

    // A write that fails midway: false, the blocks before it are written,
    // the children stay.
    rig.WithModel([](qorsim::HubDeviceModel& m) {
        // Zeroed memory shows which blocks reached the hub before the silent reply.
        std::fill(m.Device.Memory.begin(), m.Device.Memory.begin() + 256, 0);
        for (int i = 0; i < 4; ++i) m.Faults.Inject(ModelFault::None);  // identification, three blocks
        m.Faults.Inject(ModelFault::Silent);
    });
    const Bytes image = ProgramImage({kPowerID}, 9);
    TQoMemoryStream w = ProgramStream(image);
    EXPECT_FALSE(rig.Hub->WriteProgram(&w, nullptr));
    // The identification and three blocks succeed, so exactly the first 48 bytes were written.
    EXPECT_EQ(MemoryOf(rig, 0, 48), Bytes(image.begin(), image.begin() + 48));
    // A failed write also leaves the children as they were.
    EXPECT_EQ(rig.ChildIDs(), std::vector<std::uint32_t>{kPelnaID});
}

TEST(QoHub, EventLogComesNewestFirst) {
    qorsim::HubDeviceState state;
    const std::uint32_t t0 = DateTimeToDeviceTime(44000.5).value();
    for (std::uint8_t i = 0; i < 5; ++i) {
        qorsim::HubLogRecord r;
        // The last record uses source 32, the highest the driver accepts.
        r.Source = static_cast<std::uint8_t>(i == 4 ? 32 : i);
        r.Time = t0 + 60u * i;
        r.Code = static_cast<std::uint8_t>(10 + i);
        r.Arg1 = i;
        r.Arg2 = static_cast<std::uint8_t>(100 + i);
        r.Loops = {i, 0, 0, 0, 0, static_cast<std::uint8_t>(0x80 | i)};
        state.Log.push_back(r);
    }
    HubRig rig(state);
    TQoMemoryStream log;
    RecordingProgress progress;
    ASSERT_TRUE(rig.Hub->ReadEventLog(&log, &progress));
    EXPECT_EQ(log.Position(), 0u);
    const auto records = Records(log);
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        // Records come newest first: record k is the one pushed as 4 - k.
        const std::uint8_t i = static_cast<std::uint8_t>(4 - k);
        SCOPED_TRACE(k);
        // Fields copied out of the packed record before comparing.
        const std::uint32_t source = records[k].ID;
        const std::uint8_t code = records[k].Code, arg1 = records[k].Arg1, arg2 = records[k].Arg2;
        const TQoLoopMask loops = records[k].Arg3;
        const double date = records[k].Date;
        EXPECT_EQ(source, i == 4 ? 32u : i);  // the source number
        EXPECT_EQ(code, 10 + i);
        EXPECT_EQ(arg1, i);
        EXPECT_EQ(arg2, 100 + i);
        EXPECT_EQ(loops[5], 0x80 | i);
        EXPECT_NEAR(date, DeviceTimeToDateTime(t0 + 60u * i), 1e-9);
    }
    // 4, 3, 2, 1, 0 and the request past the oldest.
    EXPECT_EQ(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.LogRequests; }),
              (std::vector<std::uint32_t>{4, 3, 2, 1, 0, 0xFFFFFFFF}));
    // One processing turn per record read.
    EXPECT_EQ(progress.Processed, 5);
    EXPECT_EQ(progress.Positions.back(), 0);

    // One record read alone carries the PC's time.
    const double before = qor::platform::Now();
    // ReadLogMsg stamps the PC's current time, so the date lies between the two readings of Now.
    TQoEventMsg msg;
    ASSERT_TRUE(rig.Hub->ReadLogMsg(2, msg));
    const std::uint8_t code = msg.Code;
    double date = msg.Date;
    EXPECT_EQ(code, 12);
    EXPECT_GE(date, before);
    EXPECT_LE(date, qor::platform::Now());
    // DoReadLogMsg keeps the hub's own time for record 2, which is t0 + 120.
    ASSERT_TRUE(rig.Hub->DoReadLogMsg(2, msg));
    date = msg.Date;
    EXPECT_NEAR(date, DeviceTimeToDateTime(t0 + 120), 1e-9);
}

TEST(QoHub, EventLogEndsAtAnEmptyRecordAndFailsAtAHole) {
    struct Case {
        const char* Name;
        std::size_t Records;
        std::optional<std::uint32_t> LogNum;
        std::vector<ModelFault> Faults;  // on the replies after the status and identification
        bool Ok;
        std::size_t Read;
        std::vector<std::uint32_t> Asked;
    };
    using F = ModelFault;
    // Asked lists the record numbers requested, newest first. With LogNum 4 but only two records,
    // the first request (3) meets an empty record and the read ends cleanly with nothing. A silent
    // or short reply on a counted record fails the read, and the records before it stay in the
    // stream.
    const Case cases[] = {
        {"empty log: only the request past the oldest", 0, std::nullopt, {}, true, 0, {0xFFFFFFFF}},
        {"log number 2", 2, std::nullopt, {}, true, 2, {1, 0, 0xFFFFFFFF}},
        {"an empty record ends the log early", 2, 4, {}, true, 0, {3}},
        {"no answer past the oldest ends it too",
         2,
         std::nullopt,
         {F::None, F::None, F::Silent},
         true,
         2,
         {1, 0, 0xFFFFFFFF}},
        {"a counted record that cannot be read fails the read; the newer ones stay",
         3,
         std::nullopt,
         {F::None, F::Silent},
         false,
         1,
         {2, 1}},
        {"a short record fails it as well", 3, std::nullopt, {F::Short}, false, 0, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        qorsim::HubDeviceState state;
        for (std::size_t i = 0; i < c.Records; ++i)
            state.Log.push_back({0, 1000, static_cast<std::uint8_t>(i + 1), 0, 0, {}});
        // When set, the status reports this log number instead of the record count.
        state.LogNumOverride = c.LogNum;
        HubRig rig(state);
        rig.WithModel([&](qorsim::HubDeviceModel& m) {
            // The first two queued faults cover the status and identification replies, so each
            // case's faults land on the log records.
            m.Faults.Inject(F::None);  // status
            m.Faults.Inject(F::None);  // identification
            for (F f : c.Faults) m.Faults.Inject(f);
        });
        TQoMemoryStream log;
        log.WriteBuffer("old", 3);
        EXPECT_EQ(rig.Hub->ReadEventLog(&log, nullptr), c.Ok);
        // The stream holds exactly the records read; the prefilled "old" is gone.
        EXPECT_EQ(log.Size(), c.Read * sizeof(TQoEventMsg));
        EXPECT_EQ(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.LogRequests; }), c.Asked);
    }

    // A log record whose source number is above 32 is refused.
    HubRig rig([] {
        qorsim::HubDeviceState s;
        s.Log = {{33, 1000, 1, 0, 0, {}}};
        return s;
    }());
    TQoEventMsg msg;
    msg.Code = 99;
    // The refused record leaves the caller's message unchanged.
    EXPECT_FALSE(rig.Hub->DoReadLogMsg(0, msg));
    const std::uint8_t code = msg.Code;
    EXPECT_EQ(code, 99);
    TQoMemoryStream log;
    EXPECT_FALSE(rig.Hub->ReadEventLog(&log, nullptr));
    // A null stream is refused.
    EXPECT_FALSE(rig.Hub->ReadEventLog(nullptr, nullptr));
}

TEST(QoHub, EventLogStopsAtTheLogsCapacity) {
    // A hub that counts 0xFFFFFFFF messages and answers every number: the
    // read still ends, after the records a hub can hold.
    qorsim::HubDeviceState state;
    // The status claims the largest count, and every number answers, so only the capacity limit
    // can end the read.
    state.LogNumOverride = 0xFFFFFFFF;
    state.EndlessLog = true;
    HubRig rig(state);
    TQoMemoryStream log;
    ASSERT_TRUE(rig.Hub->ReadEventLog(&log, nullptr));
    EXPECT_EQ(log.Size(), TQoHub::kLogCapacity * sizeof(TQoEventMsg));
    const auto asked = rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Device.LogRequests; });
    ASSERT_EQ(asked.size(), TQoHub::kLogCapacity);
    // Requests start at one below the count and go down by one, so the last is 0xFFFFFFFF minus
    // kLogCapacity.
    EXPECT_EQ(asked.front(), 0xFFFFFFFEu);
    EXPECT_EQ(asked.back(), 0xFFFFFFFFu - TQoHub::kLogCapacity);
}

TEST(QoHub, FlushEmptiesTheHubsBuffer) {
    HubRig rig;
    rig.WithModel([](qorsim::HubDeviceModel& m) {
        // Stale replies waiting in the hub that a flush must drain.
        m.QueueStale(kPelnaID, Bytes{3, 1, 2});
        m.QueueStale(kPowerID, Bytes{3, 0});
    });
    EXPECT_TRUE(rig.Hub->FlushInternalBuffer());
    EXPECT_EQ(rig.WithModel([](qorsim::HubDeviceModel& m) { return m.Waiting(); }), 0u);
    rig.WithModel([](qorsim::HubDeviceModel& m) { m.State.EndlessData = true; });
    // When the hub never runs out of data, the flush gives up and returns false.
    EXPECT_FALSE(rig.Hub->FlushInternalBuffer());
}

TEST(QoHub, ChildrenMadeByTheProgramReachTheirDevices) {
    HubRig rig;
    // Device models placed behind the hub answer requests the hub forwards to their IDs.
    rig.Behind(std::make_shared<qorsim::PelnaModel>(kPelnaID));
    rig.Behind(std::make_shared<qorsim::VistorModel>(kVistorID));
    qorsim::PowerState power;
    power.ID = kPowerID;
    power.Status = 0x80;
    rig.Behind(std::make_shared<qorsim::PowerModel>(power));
    SetProgram(rig, ProgramImage({kPowerID, kVistorID, kPelnaID}));
    TQoMemoryStream s;
    ASSERT_TRUE(rig.Hub->ReadProgram(&s, nullptr));
    ASSERT_EQ(rig.Hub->DeviceCount(), 3);
    // Every child made from the table reports connected; panels also answer a status read.
    for (std::uint16_t i = 0; i < 3; ++i) {
        TQoDevice* child = rig.Hub->GetDeviceByIndex(i);
        SCOPED_TRACE(child->ClassName());
        EXPECT_TRUE(child->IsDeviceConnected());
        if (auto* panel = dynamic_cast<TQoControlDevice*>(child)) {
            EXPECT_TRUE(panel->ReadStatus());
        }
    }
    auto* p = dynamic_cast<TQoAmpora*>(rig.Hub->GetDeviceByID(kPowerID));
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->ReadStatus());
    EXPECT_EQ(p->Status(), 0x80);
    // Every request went to the hub, in the hub's frame.
    for (const auto& r : rig.Requests.Fresh(rig.Sim)) {
        EXPECT_EQ(r.Address, kHubID);
        EXPECT_EQ(r.Mode, qorsim::LinkMode::Hub);
    }
}

TEST(QoHub, WorksOverUdpToo) {
    UseRealFamilies();
    linktest::UdpLink link(true);
    qorsim::HubState hubState;
    hubState.ID = kHubID;
    auto model = std::make_shared<qorsim::HubDeviceModel>(hubState);
    qorsim::PowerState power;
    power.ID = kPowerID;
    power.Status = 0x03;
    model->Attach(std::make_shared<qorsim::PowerModel>(power));
    // The same child table reached over UDP instead of a pseudo-terminal.
    model->SetChildTable({kPowerID});
    link.Sim.Add(model);
    // The shortest link delay keeps the open quick.
    link.Channel.SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
    auto* hub = dynamic_cast<TQoHub*>(link.Channel.AddDevice(kHubID, u"", nullptr));
    ASSERT_NE(hub, nullptr);
    ASSERT_TRUE(link.Channel.Open(false));
    TQoMemoryStream s;
    ASSERT_TRUE(hub->ReadProgram(&s, nullptr));
    auto* p = dynamic_cast<TQoAmpora*>(hub->GetDeviceByID(kPowerID));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsDeviceConnected());
    ASSERT_TRUE(p->ReadStatus());
    EXPECT_EQ(p->Status(), 0x03);
    link.Channel.Close();
}
