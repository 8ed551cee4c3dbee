// The device classes without the line: UIDs, the panel's and the zones'
// derived status, the zones and the events they raise, the host settings,
// stream blocks byte for byte, and the default master codes.
#include <gtest/gtest.h>

#include "core/QoClasses.h"
#include "core/QoMasterCode.h"
#include "tests/core/DeviceTestSupport.h"

using namespace devtest;

namespace {

// Splits v into four bytes, low byte first. For example, U32(0x22) gives 0x22, 0, 0, 0, which
// matches how the stream writes 32-bit fields.
Bytes U32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// Joins the parts end to end in the order given, so a block can be written field by field as it
// sits in the stream.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes each char as a 16-bit unit, low byte first, with a zero high byte. For example, "Ab"
// gives 'A', 0, 'b', 0. It only reproduces byte-wide characters.
Bytes Utf16(const std::string& text) {
    Bytes out;
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

// Compares field by field with a value-initialised TZelkStatusExt, and only on the five fields the
// tests check.
bool IsZero(const TZelkStatusExt& e) {
    TZelkStatusExt zero{};
    return e.DevStatus == zero.DevStatus && e.ZoneOnGuardMask == zero.ZoneOnGuardMask &&
           e.LoopOnGuardMask == zero.LoopOnGuardMask && e.LoopAlarmMask == zero.LoopAlarmMask &&
           e.LoopFailureMask == zero.LoopFailureMask;
}

// A panel under a controller on an open channel.
struct OnlinePanel {
    // Rig is declared before P, so it is built first, and P can bind to the panel the rig owns.
    PanelRig Rig{false};
    // P is a reference, so every call on P reaches the rig's own panel, which is linked to the
    // rig's controller.
    TestPanel& P = *Rig.Panel;

    // Extended mode is set before redirection. Both setters may raise events when the panel is
    // online, so callers use this before going online if they want a quiet start.
    void Settings(bool ext, bool redirect) {
        P.SetExtMode(ext);
        P.SetRedirectSubDeviceAlarms(redirect);
    }
};

}  // namespace

// Each TestHub is built from the ID alone, and the UID is derived from it: the low 16 bits of the
// ID move up one byte, and the top byte is picked from the ID's top byte. For example, 0x10001234
// gives 0x11123400 and 0x18AB1234 gives 0x12123400, so the ID's second byte is dropped. IDs whose
// top byte is not in the table come out as 0.
TEST(QoDeviceUID, ByFamilyAndZone) {
    struct Case {
        std::uint32_t ID;
        std::uint32_t UID;
    };
    for (const Case c : {Case{0x10001234, 0x11123400}, Case{0x18AB1234, 0x12123400}, Case{0x40ABCDEF, 0x10CDEF00},
                         Case{0x60001234, 0x13123400}, Case{0x20001234, 0}, Case{0x00000005, 0}}) {
        // The device gets a null parent, so its UID can only come from its ID.
        TestHub device(nullptr, c.ID);
        EXPECT_EQ(device.UID(), c.UID) << std::hex << c.ID;
    }
    // The panel's UID is 0x12123400. The zone's UID adds the zone ID in the low byte, giving
    // 0x12123405.
    TestPanel vistor(nullptr, 0x18001234, u"", nullptr);
    TQoSubDevice* zone = vistor.AddSubDevice(5, u"");
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->UID(), 0x12123405u);
    // A zone with no panel has no UID to build on, so it reports 0 and the offline status.
    TQoSubDevice loose(nullptr, 5, u"");
    EXPECT_EQ(loose.UID(), 0u);
    EXPECT_EQ(loose.StatusEx(), kZelkStatusOffline);
}

TEST(QoControlDeviceStatus, DerivedStatusTable) {
    struct Case {
        const char* Name;
        bool Online, Ext, Redirect;
        TQoStatusData Status;
        std::uint8_t StatusEx;
        bool OnGuard;
    };
    // Starts from a value-initialised record and lets the given lambda fill only the fields a case
    // needs.
    const auto status = [](auto f) {
        TQoStatusData s{};
        f(s);
        return s;
    };
    const TQoStatusData guarded = status([](auto& s) { s.LoopOnGuardMask = Loops({1, 2}); });
    const TQoStatusData loopAlarm2 = status([](auto& s) { s.AlarmLevel2Status.LoopMask = Loops({3}); });
    const TQoStatusData loopAlarm1 = status([](auto& s) {
        s.AlarmLevel1Status.LoopMask = Loops({3});
        s.LoopOnGuardMask = Loops({1});
    });
    const TQoStatusData guardedTrouble = status([](auto& s) {
        s.LoopOnGuardMask = Loops({1, 2});
        s.TroubleStatus.LoopMask = Loops({2});
    });
    // Builds records where only the trouble kind mask is set and no loop bits are, so each case
    // tests one kind alone.
    const auto troubleMask = [&](std::uint8_t mask) {
        return status([&](auto& s) { s.TroubleStatus.AlarmMask = mask; });
    };
    // Read as a table, the expectations are as follows. Offline always gives 1. Level-2 kinds,
    // level-1 kinds and level-2 or level-1 loops give 5. In extended mode without redirection,
    // loop alarms are left to the zones, so the panel shows 3, or 2 when a loop is guarded.
    // Trouble kinds 0x01 and 0x40 give 5, 0x04 and 0x08 give 4, and 0x02 falls through to 3. A
    // guarded loop in trouble gives 4, or 2 in extended mode. A guard alone gives 2, and an empty
    // record gives 3.
    const Case cases[] = {
        {"offline, whatever the record", false, false, false, loopAlarm2, 1, false},
        {"level-2 alarm kind", true, true, false, status([](auto& s) { s.AlarmLevel2Status.AlarmMask = 2; }), 5, false},
        {"level-2 loop alarm", true, false, false, loopAlarm2, 5, false},
        {"level-2 loop alarm, zones report it", true, true, false, loopAlarm2, 3, false},
        {"level-2 loop alarm, redirected", true, true, true, loopAlarm2, 5, false},
        {"level-1 alarm kind", true, false, false, status([](auto& s) { s.AlarmLevel1Status.AlarmMask = 1; }), 5,
         false},
        {"level-1 loop alarm", true, false, false, loopAlarm1, 5, true},
        {"level-1 loop alarm, zones report it", true, true, false, loopAlarm1, 2, true},
        {"trouble kind 0x01", true, false, false, troubleMask(0x01), 5, false},
        {"trouble kind 0x40", true, false, false, troubleMask(0x40), 5, false},
        {"trouble kind 0x04", true, false, false, troubleMask(0x04), 4, false},
        {"trouble kind 0x08", true, false, false, troubleMask(0x08), 4, false},
        {"trouble kind 0x02 counts for nothing", true, false, false, troubleMask(0x02), 3, false},
        {"guarded loop in trouble", true, false, false, guardedTrouble, 4, true},
        {"guarded loop in trouble, extended mode", true, true, false, guardedTrouble, 2, true},
        {"on guard", true, false, false, guarded, 2, true},
        {"nothing", true, false, false, TQoStatusData{}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh panel for each case, so no mode, status or event from an earlier case carries
        // over.
        OnlinePanel op;
        op.Settings(c.Ext, c.Redirect);
        // The online flag is set after the settings, so the result depends only on the final
        // combination, not on the order events might take.
        op.P.SetSMOnline(c.Online);
        op.P.SetStatusForTest(c.Status);
        EXPECT_EQ(op.P.StatusEx(), c.StatusEx);
        EXPECT_EQ(op.P.IsOnGuard(), c.OnGuard);
    }
}

TEST(QoControlDeviceStatus, ZelkStatusExt) {
    TQoStatusData s{};
    s.ZoneOnGuardMask = Loops({1, 3});
    s.LoopOnGuardMask = Loops({1, 2, 48});
    s.AlarmLevel1Status = {0x01, Loops({4})};
    s.AlarmLevel2Status = {0x00, Loops({5})};
    s.TroubleStatus = {0x08, Loops({6})};
    s.WarningStatus = {0x44, Loops({7})};
    // Each tuple is ext, redirect, and whether the loop masks are expected. Extended mode without
    // redirection empties the masks, while DevStatus stays the same in all three.
    for (const auto& [ext, redirect, masks] :
         {std::tuple{false, false, true}, std::tuple{true, false, false}, std::tuple{true, true, true}}) {
        SCOPED_TRACE(std::to_string(ext) + std::to_string(redirect));
        OnlinePanel op;
        op.Settings(ext, redirect);
        op.P.SetStatusForTest(s);
        // While the panel is offline the whole extended status is zero, even with a full record
        // set.
        EXPECT_TRUE(IsZero(op.P.ZelkStatusExt()));  // offline
        op.P.SetSMOnline(true);
        const TZelkStatusExt z = op.P.ZelkStatusExt();
        // OR of the kinds: 0x4D; bits 0, 2, 3, 6 -> DevStatus bits 0 to 3.
        EXPECT_EQ(z.DevStatus, 0x0F);
        EXPECT_EQ(z.LoopAlarmMask, masks ? ObjectLoops({4, 5}) : TQoObjectLoopMask{});
        // The failure mask joins the trouble loop 6 and the warning loop 7. Loop 48 goes through
        // to the object mask unchanged.
        EXPECT_EQ(z.LoopFailureMask, masks ? ObjectLoops({6, 7}) : TQoObjectLoopMask{});
        EXPECT_EQ(z.LoopOnGuardMask, masks ? ObjectLoops({1, 2, 48}) : TQoObjectLoopMask{});
        EXPECT_EQ(z.ZoneOnGuardMask, masks ? ObjectLoops({1, 3}) : TQoObjectLoopMask{});
    }
}

TEST(QoSubDeviceStatus, FromThePanelsStatus) {
    struct Case {
        const char* Name;
        std::uint8_t Zone;
        TQoObjectLoopMask ZoneLoops;
        bool Armed;
        TQoLoopMask Alarm1, Trouble;
        std::uint8_t StatusEx;
    };
    // The last value is the zone's StatusEx in extended mode. A level-1 alarm on one of the zone's
    // own loops gives 5, armed or not. Trouble gives 4 when armed and 3 when disarmed. Alarms on
    // other loops are ignored, so an armed zone shows 2.
    const Case cases[] = {
        {"a loop in alarm, armed", 2, ObjectLoops({3, 4}), true, Loops({4}), {}, 5},
        {"a loop in alarm, disarmed", 2, ObjectLoops({3, 4}), false, Loops({4}), {}, 5},
        {"trouble while disarmed", 2, ObjectLoops({3, 4}), false, {}, Loops({3}), 3},
        {"trouble while armed", 2, ObjectLoops({3, 4}), true, {}, Loops({3}), 4},
        {"alarm elsewhere, armed", 2, ObjectLoops({3, 4}), true, Loops({5}), Loops({6}), 2},
        {"zone 48, armed", 48, ObjectLoops({1}), true, {}, {}, 2},
        {"zone 49 has no guard bit", 49, ObjectLoops({1}), true, {}, {}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        OnlinePanel op;
        TQoSubDevice* zone = op.P.AddSubDevice(c.Zone, u"");
        ASSERT_NE(zone, nullptr);
        zone->SetLoopMask(c.ZoneLoops);
        TQoStatusData s{};
        // The zone guard mask is indexed from 0, so zone 2 sets bit 1. Zones above 48 get no bit
        // at all.
        if (c.Armed && c.Zone <= 48) SetLoopInMask(static_cast<std::uint8_t>(c.Zone - 1), s.ZoneOnGuardMask, true);
        s.AlarmLevel1Status.LoopMask = c.Alarm1;
        s.TroubleStatus.LoopMask = c.Trouble;
        // The warning loops 4 and 9 are not in any zone's loops here except loop 4. They reach
        // only the failure mask, never StatusEx.
        s.WarningStatus = {0x01, Loops({4, 9})};
        s.LoopOnGuardMask = Loops({1, 3});
        op.P.SetStatusForTest(s);

        // Offline, or online outside extended mode: offline.
        EXPECT_EQ(zone->StatusEx(), 1);
        // Being online is not enough: outside extended mode a zone still reports 1, is never on
        // guard, and has an all-zero extended status.
        op.P.SetSMOnline(true);
        EXPECT_EQ(zone->StatusEx(), 1);
        EXPECT_FALSE(zone->IsOnGuard());
        EXPECT_TRUE(IsZero(zone->ZelkStatusExt()));

        // Turning extended mode on while online is what switches the zone to its derived status.
        op.Settings(true, false);
        EXPECT_EQ(zone->StatusEx(), c.StatusEx);
        EXPECT_EQ(zone->IsOnGuard(), c.Armed && c.Zone <= 48);
        const TZelkStatusExt z = zone->ZelkStatusExt();
        // Whatever the panel's record holds, a zone's DevStatus is 0x01 in each case.
        EXPECT_EQ(z.DevStatus, 0x01);
        TQoObjectLoopMask expectAlarm{}, expectGuard{}, expectFail{};
        // Each of the six mask bytes is the zone's loops ANDed with the panel's mask for that
        // byte. For example, zone loops 3 and 4 with warning loops 4 and 9 give a failure mask of
        // loop 4.
        for (int i = 0; i < 6; ++i) {
            expectAlarm[i] = c.ZoneLoops[i] & c.Alarm1[i];
            expectGuard[i] = c.ZoneLoops[i] & s.LoopOnGuardMask[i];
            expectFail[i] = c.ZoneLoops[i] & (c.Trouble[i] | s.WarningStatus.LoopMask[i]);
        }
        EXPECT_EQ(z.LoopAlarmMask, expectAlarm);
        EXPECT_EQ(z.LoopOnGuardMask, expectGuard);
        EXPECT_EQ(z.LoopFailureMask, expectFail);
        TQoObjectLoopMask zones{};
        // The zone's extended status carries only its own guard bit, at its zero-based index, and
        // not the guard bits of the other zones.
        if (c.Armed && c.Zone <= 48) SetObjectLoopInMask(static_cast<std::uint8_t>(c.Zone - 1), zones, true);
        EXPECT_EQ(z.ZoneOnGuardMask, zones);
    }
}

TEST(QoControlDeviceZones, AddFindRemove) {
    TestPanel p(nullptr, kVistor, u"", nullptr);
    // Zone 0 is refused, so a zone's UID, which is the panel's UID plus the zone ID, can never
    // equal the panel's own.
    EXPECT_EQ(p.AddSubDevice(0, u"zone 0"), nullptr);  // would share the panel's UID
    TQoSubDevice* z3 = p.AddSubDevice(3, u"three");
    ASSERT_NE(z3, nullptr);
    EXPECT_EQ(z3->Panel(), &p);
    // An ID that is already used is refused, and the count stays at 1.
    EXPECT_EQ(p.AddSubDevice(3, u"again"), nullptr);
    EXPECT_EQ(p.SubDeviceCount(), 1);
    EXPECT_EQ(z3->Description(), u"three");
    ASSERT_NE(p.AddSubDevice(7, u""), nullptr);
    // Indexes follow the order in which zones were added, so ID 7 is at index 1 after ID 3.
    EXPECT_EQ(p.GetSubDeviceByID(7), p.GetSubDeviceByIndex(1));
    EXPECT_EQ(p.GetSubDeviceByIndex(2), nullptr);
    EXPECT_EQ(p.GetSubDeviceByID(8), nullptr);
    EXPECT_TRUE(p.IsSubDeviceIDAlreadyExists(3));

    // SetID keeps the old ID when the new one is taken by another zone or is 0. Only a free,
    // non-zero ID is accepted.
    z3->SetID(7);  // taken
    EXPECT_EQ(z3->ID(), 3);
    z3->SetID(0);
    EXPECT_EQ(z3->ID(), 3);
    z3->SetID(9);
    EXPECT_EQ(z3->ID(), 9);

    // An unknown ID and a null pointer are both ignored without a change.
    p.RemoveSubDeviceByID(42);
    p.RemoveSubDevice(nullptr);
    EXPECT_EQ(p.SubDeviceCount(), 2);
    // After the rename, the zone is found by its new ID 9, and the other zone moves to index 0.
    p.RemoveSubDeviceByID(9);
    EXPECT_EQ(p.SubDeviceCount(), 1);
    EXPECT_EQ(p.GetSubDeviceByIndex(0)->ID(), 7);

    // Every ID from 1 to 255: the count fits its byte and no 256th comes.
    TestPanel full(nullptr, kVistor, u"", nullptr);
    // Each ID from 1 to 255 is accepted, so the count reaches 255, which is the largest value its
    // byte can hold.
    for (int id = 1; id <= 255; ++id) ASSERT_NE(full.AddSubDevice(static_cast<std::uint8_t>(id), u""), nullptr);
    EXPECT_EQ(full.SubDeviceCount(), 255);
    // After that, every byte value is refused: 0 always, and 1 to 255 because they are taken.
    for (int id = 0; id <= 255; ++id) EXPECT_EQ(full.AddSubDevice(static_cast<std::uint8_t>(id), u""), nullptr);
    EXPECT_EQ(full.SubDeviceCount(), 255);
}

TEST(QoControlDeviceZones, EventsOfExtendedModeAndZoneChanges) {
    OnlinePanel op;
    TestPanel& p = op.P;
    auto& events = op.Rig.Controller.Events;
    // The zones are added in the order 2 then 1 while not in extended mode, so no events are
    // raised yet.
    p.AddSubDevice(2, u"");
    p.AddSubDevice(1, u"");
    EXPECT_TRUE(events.empty());  // not in extended mode

    // Offline: the mode changes, nothing is raised.
    p.SetExtMode(true);
    EXPECT_TRUE(p.ExtMode());
    EXPECT_TRUE(events.empty());
    // Set back to false while offline, so the next true is a real change that will raise events.
    p.SetExtMode(false);

    p.SetSMOnline(true);
    // Going into extended mode while online raises one zone+ per zone, in the order they were
    // added. The text is the zone's UID in hex: the panel's 12002100 plus the zone ID.
    p.SetExtMode(true);
    EXPECT_EQ(events, (std::vector<std::string>{"zone+ 12002102", "zone+ 12002101"}));
    events.clear();
    // Setting the mode to the value it already has raises nothing.
    p.SetExtMode(true);  // no change
    EXPECT_TRUE(events.empty());

    // In extended mode, a zone added while online is announced at once.
    ASSERT_NE(p.AddSubDevice(5, u""), nullptr);
    EXPECT_EQ(events, std::vector<std::string>{"zone+ 12002105"});
    events.clear();

    // Removing a zone raises zone- and then the panel's own status event with StatusEx 3, sent by
    // the panel.
    p.RemoveSubDeviceByID(2);
    EXPECT_EQ(events, (std::vector<std::string>{"zone- 12002102", "zelk-status 12002100 3"}));
    EXPECT_EQ(op.Rig.Controller.LastStatusSender, &p);
    events.clear();

    // Leaving extended mode raises zone- for each remaining zone, in order, and no panel status
    // event.
    p.SetExtMode(false);
    EXPECT_EQ(events, (std::vector<std::string>{"zone- 12002101", "zone- 12002105"}));
    events.clear();

    // Removing outside extended mode raises nothing.
    p.RemoveSubDeviceByID(1);
    EXPECT_TRUE(events.empty());

    // A closed channel: the mode changes silently.
    op.Rig.Channel->Close();
    p.SetExtMode(true);
    EXPECT_TRUE(p.ExtMode());
    EXPECT_TRUE(events.empty());
}

TEST(QoControlDeviceZones, RedirectionRaisesThePanelsStatus) {
    OnlinePanel op;
    TestPanel& p = op.P;
    auto& events = op.Rig.Controller.Events;
    // Changing redirection raises the panel's status event even while offline. The 1 shown is the
    // offline StatusEx.
    p.SetRedirectSubDeviceAlarms(true);  // offline too
    EXPECT_EQ(events, std::vector<std::string>{"zelk-status 12002100 1"});
    EXPECT_EQ(op.Rig.Controller.LastStatusSender, &p);
    // Setting the same value again raises nothing, so there is still one event.
    p.SetRedirectSubDeviceAlarms(true);
    EXPECT_EQ(events.size(), 1u);
    TQoStatusData s{};
    s.LoopOnGuardMask = Loops({1});
    p.SetStatusForTest(s);
    p.SetSMOnline(true);
    // The panel is online with loop 1 guarded, so the event carries StatusEx 2 and the guard mark.
    p.SetRedirectSubDeviceAlarms(false);
    EXPECT_EQ(events.back(), "zelk-status 12002100 2 guard");
    EXPECT_FALSE(p.RedirectSubDeviceAlarms());

    // Without a controller the value still changes.
    TestPanel loose(nullptr, kVistor, u"", nullptr);
    loose.SetRedirectSubDeviceAlarms(true);
    EXPECT_TRUE(loose.RedirectSubDeviceAlarms());
}

TEST(QoControlDeviceZones, ExtendedModeNeedsAController) {
    linktest::FakeLink link;  // a channel with no controller above it
    ScopedFamilies families;
    // The panel is made through the channel, so it has a channel but no controller above it.
    auto* p = dynamic_cast<TestPanel*>(link.Channel->AddDevice(kVistor, u"", nullptr));
    ASSERT_NE(p, nullptr);
    // Extended mode is refused without a controller, and ExtMode stays false.
    p->SetExtMode(true);
    EXPECT_FALSE(p->ExtMode());
}

TEST(QoControlDeviceSettings, StartupLogReadCount) {
    TestPanel p(nullptr, kVistor, u"", nullptr);
    // A new panel starts with no log read and a count of 0.
    EXPECT_FALSE(p.IsStartupLogRead());
    EXPECT_EQ(p.StartupLogReadEventCount(), 0);
    p.SetIsStartupLogRead(true);
    p.SetStartupLogReadEventCount(7);
    EXPECT_EQ(p.StartupLogReadEventCount(), 7);
    EXPECT_TRUE(p.IsStartupLogRead());
    // The setter clamps the count to 20, so 200 is read back as 20.
    p.SetStartupLogReadEventCount(200);
    EXPECT_EQ(p.StartupLogReadEventCount(), 20);
    // A count of 0 leaves IsStartupLogRead false as well.
    p.SetStartupLogReadEventCount(0);
    EXPECT_EQ(p.StartupLogReadEventCount(), 0);
    EXPECT_FALSE(p.IsStartupLogRead());
}

TEST(QoDeviceStreams, PanelWithZonesByteForByte) {
    // Registration lets the class name inside the panel's block be turned into a TQoSubDevice
    // while loading.
    RegisterQoClasses();
    // A child block starts with its class name, given as a 32-bit length and then UTF-16 text.
    // Then come the tag, the child count, the one-byte ID, a description with a 16-bit length, and
    // an 8-byte loop mask.
    const Bytes zone = Cat({U32(12),
                            Utf16("TQoSubDevice"),  // class name
                            U32(0x11),
                            U32(0),  // tag, no children
                            {5},
                            {2, 0},
                            Utf16("Z1"),                       // ID, 16-bit length, text
                            {0x0C, 0, 0, 0, 0, 0, 0, 0x80}});  // loops 3, 4 and 64
    // The panel's own block has no class name, since the object already exists. It gives its tag,
    // its child count and children, its ID, and a description with a 32-bit length. Flags are
    // stored as 32-bit values, with all ones for true.
    const Bytes panel = Cat({U32(0x22),
                             U32(1),
                             zone,  // tag, one zone
                             U32(kVistor),
                             U32(2),
                             Utf16("Ab"),                // ID, 32-bit length, text
                             {'1', '2', 0, 0, 0, 0, 0},  // master code
                             U32(0xFFFFFFFF),
                             U32(0),
                             U32(0xFFFFFFFF),
                             {7}});  // ext, redirect, log read, count
    // The panel starts with ID 0 and is filled entirely from the stream.
    TestPanel p(nullptr, 0, u"", nullptr);
    TQoMemoryStream in(panel);
    p.LoadFromStream(in);
    // No bytes are left over, so the block was read field for field with nothing skipped.
    EXPECT_EQ(in.Remaining(), 0u);
    EXPECT_EQ(p.Tag(), 0x22u);
    EXPECT_EQ(p.ID(), kVistor);
    EXPECT_EQ(p.Description(), u"Ab");
    EXPECT_EQ(p.MasterCode(), qorsim::CodeKey("12"));
    EXPECT_TRUE(p.ExtMode());
    EXPECT_FALSE(p.RedirectSubDeviceAlarms());
    EXPECT_TRUE(p.IsStartupLogRead());
    EXPECT_EQ(p.StartupLogReadEventCount(), 7);
    // The online flag is not stored, so a loaded panel is offline.
    EXPECT_FALSE(p.SMOnline());
    ASSERT_EQ(p.SubDeviceCount(), 1);
    const TQoSubDevice* z = p.GetSubDeviceByIndex(0);
    EXPECT_EQ(z->Tag(), 0x11u);
    EXPECT_EQ(z->ID(), 5);
    EXPECT_EQ(z->Description(), u"Z1");
    EXPECT_EQ(z->LoopMask(), ObjectLoops({3, 4, 64}));
    // The zone's UID comes from the loaded panel ID plus zone 5.
    EXPECT_EQ(z->UID(), 0x12002105u);

    TQoMemoryStream out;
    p.SaveToStream(out);
    // Saving writes back exactly the bytes that were loaded, including the child's header.
    EXPECT_EQ(out.Bytes(), panel);
}

TEST(QoDeviceStreams, RefusedPanelBlocks) {
    RegisterQoClasses();
    // An empty zone block: tag 0, no children, the given ID, an empty description, and an all-zero
    // loop mask.
    const auto zoneBlock = [](std::uint8_t id) {
        return Cat({U32(12), Utf16("TQoSubDevice"), U32(0), U32(0), {id}, {0, 0}, Bytes(8, 0)});
    };
    // The panel block has all flags cleared, a seven-byte master code and a log count byte that
    // can be chosen. The children must match the count given.
    const auto panelWith = [](std::uint32_t count, const Bytes& children, std::uint8_t logCount = 0) {
        return Cat(
            {U32(0), U32(count), children, U32(kVistor), U32(0), Bytes(7, '1'), U32(0), U32(0), U32(0), {logCount}});
    };
    struct Case {
        const char* Name;
        Bytes Block;
    };
    const Case cases[] = {
        {"zone 0", panelWith(1, zoneBlock(0))},
        {"a channel under a panel", panelWith(1, Cat({U32(16),
                                                      Utf16("TQoSerialChannel"),
                                                      U32(0),
                                                      U32(0),
                                                      U32(1),
                                                      U32(0),
                                                      U32(0),
                                                      {100, 0, 100, 0, 2, 100, 0, 1}}))},
        {"cut short", panelWith(1, zoneBlock(3))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TestPanel p(nullptr, 0, u"", nullptr);
        Bytes block = c.Block;
        // Dropping the last byte takes away the panel's log count byte, so the block ends one byte
        // early.
        if (std::string(c.Name) == "cut short") block.pop_back();
        TQoMemoryStream in(block);
        // Each bad block must throw EQoError with the load error text. A load that returns
        // normally fails the case.
        try {
            p.LoadFromStream(in);
            ADD_FAILURE() << "loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), kQoLoadError);
        }
    }
    // A read count above 20 (only the setter clamps) loads as stored and
    // saves back byte for byte.
    TestPanel p(nullptr, 0, u"", nullptr);
    // Two zones with the same ID 1 are accepted from a stream, although AddSubDevice would refuse
    // the second.
    const Bytes stored = panelWith(2, Cat({zoneBlock(1), zoneBlock(1)}), 200);
    TQoMemoryStream in(stored);
    p.LoadFromStream(in);
    EXPECT_EQ(p.StartupLogReadEventCount(), 200);
    TQoMemoryStream out;
    p.SaveToStream(out);
    EXPECT_EQ(out.Bytes(), stored);
    EXPECT_EQ(p.SubDeviceCount(), 2);  // equal IDs from a stream: the first is found
    EXPECT_EQ(p.GetSubDeviceByID(1), p.GetSubDeviceByIndex(0));
}

TEST(QoDeviceStreams, ZonesAreRegisteredAtTheirPlace) {
    RegisterQoClasses();
    // Every registered class, in the registry's order.
    std::vector<std::string> names;
    // Collects the names by index, so the check covers both the set of classes and their order.
    for (std::size_t i = 0; i < ObjectItemCreator.Count(); ++i) names.push_back(ObjectItemCreator.Entry(i).Name);
    EXPECT_EQ(names, (std::vector<std::string>{"TQoSerialChannel",
                                               "TQoNetChannel",
                                               "TQoHub",
                                               "TQoPelna",
                                               "TQoVistor",
                                               "TQoTarvoSerialChannel",
                                               "TQoTarvoNetChannel",
                                               "TQoTarvoObject",
                                               "TQoTarvoSubObject",
                                               "TQoTarvoFlexSerialChannel",
                                               "TQoTarvoFlexNetChannel",
                                               "TQoTarvoFlexObject",
                                               "TQoNeskChannel",
                                               "TQoNeskObject",
                                               "TQoNeskSubObject",
                                               "TQoIPObject",
                                               "TQoIPSubObject",
                                               "TQoIPHub",
                                               "TQoIPHubObject",
                                               "TQoSubDevice",
                                               "TQoBolvaChannel",
                                               "TQoBolvaObject",
                                               "TQoSedraChannel",
                                               "TQoSedraHub",
                                               "TQoSedraNode",
                                               "TQoSedraObject",
                                               "TQoSedraSubObject"}));
    // The lookup by name matches regardless of case, since the lowercase name creates a
    // TQoSubDevice.
    auto zone = ObjectItemCreator.CreateItemByName(u"tqosubdevice", nullptr);
    ASSERT_NE(dynamic_cast<TQoSubDevice*>(zone.get()), nullptr);
    // The abstract device classes never come from a stream.
    for (const char16_t* name : {u"TQoDevice", u"TQoSimpleDevice", u"TQoBaseDevice", u"TQoControlDevice"})
        EXPECT_FALSE(ObjectItemCreator.IsRegistered(name));
}

TEST(QoMasterCodeDefaults, OnePlaceReplaceable) {
    const TQoMasterCodeDefaults builtIn = QoBuiltInMasterCodeDefaults();
    EXPECT_EQ(builtIn.Panel, qorsim::CodeKey("1"));
    EXPECT_EQ(builtIn.Hub, qorsim::CodeKey("1234"));
    {
        // With no key given, the panel takes the current default panel code.
        TestPanel p(nullptr, kVistor, u"", nullptr);
        EXPECT_EQ(p.MasterCode(), builtIn.Panel);
        const TQoKey given = qorsim::CodeKey("8642");
        // A key passed by pointer is used instead of the default.
        TestPanel q(nullptr, kVistor, u"", &given);
        EXPECT_EQ(q.MasterCode(), given);
    }
    TQoMasterCodeDefaults mine{qorsim::CodeKey("7"), qorsim::CodeKey("5555")};
    // The defaults are process-wide. Panels made after this call use the new ones.
    ASSERT_TRUE(SetQoMasterCodeDefaults(mine));
    {
        // A Pelna panel also takes the panel default, 7.
        TestPanel p(nullptr, kPelna, u"", nullptr);
        EXPECT_EQ(p.MasterCode(), qorsim::CodeKey("7"));
        // Reset goes back to the current default, not to the code that was set before.
        p.SetMasterCode(qorsim::CodeKey("123"));
        p.ResetMasterCode();
        EXPECT_EQ(p.MasterCode(), qorsim::CodeKey("7"));
    }
    // Each of these keys is refused as the panel default and as the hub default: one has a letter,
    // and one has a digit after a zero byte.
    for (const TQoKey bad : {TQoKey{}, TQoKey{'1', 'A', 0, 0, 0, 0, 0}, TQoKey{'1', 0, '2', 0, 0, 0, 0}}) {
        EXPECT_FALSE(SetQoMasterCodeDefaults({bad, builtIn.Hub}));
        EXPECT_FALSE(SetQoMasterCodeDefaults({builtIn.Panel, bad}));
    }
    // The refused calls left the defaults as they were.
    EXPECT_EQ(QoMasterCodeDefaults().Panel, qorsim::CodeKey("7"));
    // Restores the built-in codes, so later tests in the same process start from them.
    ASSERT_TRUE(SetQoMasterCodeDefaults(builtIn));
}
