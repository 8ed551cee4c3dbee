// The Sedra tree: lists and their checks, UIDs, the status getters, the
// setters with their events, and the streams.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "receivers/sedra/QoSedraManager.h"
#include "tests/receivers/sedra/SedraTestSupport.h"

using sedratest::EventLog;

namespace {

using Lines = std::vector<std::string>;

// Builds a loop mask from 1-based loop numbers, since SetObjectLoopInMask takes a 0-based index.
// For example, Mask({1, 9, 64}) sets bit 0 of byte 0, bit 0 of byte 1 and bit 7 of byte 7, which
// are the last eight bytes checked in the sub-object stream below.
TQoObjectLoopMask Mask(std::initializer_list<int> loops) {
    TQoObjectLoopMask m{};
    for (int l : loops) SetObjectLoopInMask(static_cast<std::uint8_t>(l - 1), m, true);
    return m;
}

// Members are initialised in declaration order, so each line can use the one before it: channel 1
// on port 7, node 3 of type 1, and object 9 with two groups (addresses 9 and 10). The log is
// attached last, after the tree exists.
struct TreeRig {
    TQoSedraController Controller{nullptr};
    TQoSedraChannel* Channel = Controller.AddChannel(1, 7, u"канал");
    TQoSedraNode* Node = Channel->Hub()->AddNode(3, 1, u"node");
    TQoSedraObject* Object = Node->AddObject(9, 2, u"object");
    EventLog Log{Controller};

    // Marks group idx heard, as a poll would.
    void Hear(TQoSedraObject* o, int idx = 0) { TRxTestAccess::IntStatus(*o).GroupStatus[idx] |= kSedraGroupHeard; }
};

}  // namespace

// The UID packs the channel into the top byte as 0x6F plus the channel ID, then the node ID, the
// object ID and the sub-object ID. For example, channel 16, node 15 and object 255 give
// 0x7F0FFF00.
TEST(SedraTree, UIDsCarryChannelNodeObjectAndSubObject) {
    TreeRig rig;
    EXPECT_EQ(rig.Object->UID(), 0x70030900u);  // bytes 0x70, 0x03, 0x09, 0x00
    auto* sub = rig.Object->AddSubObject(5, u"sub");
    EXPECT_EQ(sub->UID(), 0x70030905u);
    auto* ch16 = rig.Controller.AddChannel(16, 8, u"");
    auto* o = ch16->Hub()->AddNode(15, 2, u"")->AddObject(255, 1, u"");
    EXPECT_EQ(o->UID(), 0x7F0FFF00u);
    // Without the owners up to the channel: 0.
    TQoSedraNode lone(nullptr, 3, 2, u"");
    EXPECT_EQ(lone.AddObject(9, 1, u"")->UID(), 0u);
    TQoSedraObject orphan(nullptr, 9, 1, u"");
    EXPECT_EQ(orphan.UID(), 0u);
    EXPECT_EQ(orphan.AddSubObject(1, u"")->UID(), 0u);
}

TEST(SedraTree, ListsRefuseUsedIDsOverlapsAndRangesTheStatusCannotHold) {
    TreeRig rig;
    TQoSedraController& c = rig.Controller;
    // Channel IDs must lie in 1..16 and be unused; the rig already holds channel 1.
    EXPECT_EQ(c.AddChannel(0, 1, u""), nullptr);
    EXPECT_EQ(c.AddChannel(17, 1, u""), nullptr);
    EXPECT_EQ(c.AddChannel(1, 1, u""), nullptr);
    ASSERT_NE(c.AddChannel(2, 1, u""), nullptr);
    EXPECT_EQ(c.ChannelCount(), 2);
    // Index lookups are 0-based, so the second channel added sits at index 1 and index 2 is past
    // the end.
    EXPECT_EQ(c.GetChannelByID(2), c.GetChannelByIndex(1));
    EXPECT_EQ(c.GetChannelByIndex(2), nullptr);
    EXPECT_TRUE(c.IsChannelIDAlreadyExists(2));

    // The ID setter: within 1..16, not a sibling's.
    TQoSedraChannel* ch2 = c.GetChannelByID(2);
    // A used sibling ID and values outside 1..16 are ignored without error, so the ID stays 2.
    ch2->SetID(1);
    ch2->SetID(17);
    ch2->SetID(0);
    EXPECT_EQ(ch2->ID(), 2);
    ch2->SetID(16);
    EXPECT_EQ(ch2->ID(), 16);
    ch2->SetPort(9);
    EXPECT_EQ(ch2->Port(), 9);
    // Removal goes by the ID that SetID gave the channel, not the one it was added with.
    c.RemoveChannelByID(16);
    EXPECT_EQ(c.ChannelCount(), 1);

    TQoSedraHub* hub = rig.Channel->Hub();
    ASSERT_NE(hub, nullptr);
    // Node 3 already exists in the rig.
    EXPECT_EQ(hub->AddNode(3, 2, u""), nullptr);
    ASSERT_NE(hub->AddNode(4, 2, u""), nullptr);
    EXPECT_EQ(hub->NodeCount(), 2);
    EXPECT_EQ(hub->GetNodeByIndex(2), nullptr);

    TQoSedraNode* node = hub->GetNodeByID(4);
    // An object's ID is also its start address, and the second argument is its group count, so
    // this object covers groups 10..13.
    TQoSedraObject* first = node->AddObject(10, 4, u"");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(node->AddObject(13, 2, u""), nullptr);  // 13 overlaps 10..13
    TQoSedraObject* second = node->AddObject(14, 2, u"");
    ASSERT_NE(second, nullptr);
    // Any group inside an object's range finds that object, not only its start address.
    EXPECT_EQ(node->GetObjectByGroupID(12), first);
    EXPECT_TRUE(node->IsGroupIDAlreadyUsed(14));
    // Group 16 is free because the second object ends at 15.
    EXPECT_FALSE(node->IsGroupIDAlreadyUsed(16));
    EXPECT_EQ(node->AddObject(8, 3, u""), nullptr);    // 8..10
    // At most eight groups fit in one object: nine are refused here, while eight are accepted
    // below.
    EXPECT_EQ(node->AddObject(20, 9, u""), nullptr);   // nine groups
    EXPECT_EQ(node->AddObject(250, 7, u""), nullptr);  // 250..256 runs past 255
    EXPECT_NE(node->AddObject(248, 8, u""), nullptr);  // 248..255
    // A zero-group object covers no address, so no group lookup finds it. Because groups past
    // GroupNum never count, a heard bit forced on group 0 still leaves it unconnected, with status
    // 1.
    TQoSedraObject* empty = node->AddObject(30, 0, u"");
    ASSERT_NE(empty, nullptr);                        // no groups: allowed, never connected
    EXPECT_EQ(node->AddObject(30, 1, u""), nullptr);  // the ID is used
    TRxTestAccess::IntStatus(*empty).GroupStatus[0] = kSedraGroupHeard;
    EXPECT_FALSE(empty->Connected());
    EXPECT_EQ(empty->Status(), 1);
    EXPECT_EQ(node->GetObjectByGroupID(30), nullptr);

    auto* sub = first->AddSubObject(1, u"");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(first->AddSubObject(1, u""), nullptr);
    first->RemoveSubObject(sub);
    EXPECT_EQ(first->SubObjectCount(), 0);
    node->RemoveObject(second);
    // A null object is tolerated and changes nothing.
    node->RemoveObject(nullptr);
    EXPECT_EQ(node->GetObjectByID(14), nullptr);
    hub->RemoveNode(node);
    EXPECT_EQ(hub->NodeCount(), 1);
    EXPECT_TRUE(rig.Log.Lines().empty());  // nothing was connected
}

// Each row writes raw status into group 0 and loop-mask byte 0, then checks the derived getters. A
// Flags0 of 0x10 means heard, and 0x14 adds group trouble. Across the rows, status 1 is not
// connected, 2 on guard, 3 connected and not on guard, 4 trouble and 5 alarm. Guard0 0x04 is the
// bit of loop 3.
TEST(SedraTree, StatusGettersOfObjectsAndSubObjects) {
    struct Row {
        const char* Name;
        bool Ext, Redirect;
        std::uint8_t Flags0, Guard0, Alarm0, Failure0, AlarmMask;
        bool Connected, OnGuard;
        std::uint8_t Status;
        std::uint8_t Zones0;     // ZoneOnGuardMask byte 0
        std::uint8_t SubStatus;  // sub-object 3 (loop 3) and sub-object 1 (loop 9)
        bool SubOnGuard;
    };
    // In ext mode the object itself never reports on guard, while sub-object 3 (loop 3) takes the
    // guard, alarm and failure state of its loop. Redirection lifts the object to the alarm status
    // of a sub-object.
    const Row rows[] = {
        {"not heard", false, false, 0, 0x04, 0, 0, 0, false, false, 1, 0, 1, false},
        {"loop 3 on guard", false, false, 0x10, 0x04, 0, 0, 0, true, true, 2, 0x01, 1, false},
        {"the same in ext mode", true, false, 0x10, 0x04, 0, 0, 0, true, false, 3, 0x04, 2, true},
        {"ext mode, loop 3 in alarm", true, false, 0x10, 0x04, 0x04, 0, 0, true, false, 3, 0x04, 5, true},
        {"ext mode with redirection, loop 3 in alarm", true, true, 0x10, 0x04, 0x04, 0, 0, true, false, 5, 0x04, 5,
         true},
        {"ext mode, loop 3 failing", true, false, 0x10, 0x04, 0, 0x04, 0, true, false, 3, 0x04, 4, true},
        {"ext mode, nothing armed", true, false, 0x10, 0, 0, 0x04, 0, true, false, 3, 0, 3, false},
        {"alarm bit", false, false, 0x10, 0, 0, 0, 0x01, true, false, 5, 0, 1, false},
        {"loop alarm", false, false, 0x10, 0x04, 0x80, 0, 0, true, true, 5, 0x01, 1, false},
        {"trouble bits", false, false, 0x10, 0x04, 0, 0, 0x08, true, true, 4, 0x01, 1, false},
        {"group trouble while armed", false, false, 0x14, 0x04, 0, 0, 0, true, true, 4, 0x01, 1, false},
        {"group trouble while disarmed", false, false, 0x14, 0, 0, 0, 0, true, false, 3, 0, 1, false},
        {"loop failure while armed", false, false, 0x10, 0x04, 0, 0x01, 0, true, true, 4, 0x01, 1, false},
        {"with redirection, not in ext mode: zones by sub-object", false, true, 0x10, 0x04, 0, 0, 0, true, true, 2,
         0x04, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TreeRig rig;
        TQoSedraObject* o = rig.Object;
        auto* sub3 = o->AddSubObject(3, u"");
        sub3->SetLoopMask(Mask({3}));
        o->AddSubObject(1, u"")->SetLoopMask(Mask({9}));
        o->SetExtMode(r.Ext);
        o->SetRedirectSubObjectAlarms(r.Redirect);
        auto& s = TRxTestAccess::IntStatus(*o);
        s.GroupStatus[0] = r.Flags0;
        s.LoopOnGuardMask[0] = r.Guard0;
        s.LoopAlarmMask[0] = r.Alarm0;
        s.LoopFailureMask[0] = r.Failure0;
        s.AlarmMask = r.AlarmMask;
        EXPECT_EQ(o->Connected(), r.Connected);
        EXPECT_EQ(o->IsOnGuard(), r.OnGuard);
        EXPECT_EQ(o->Status(), r.Status);
        const TZelkStatusExt ext = o->ZelkStatusExt();
        EXPECT_EQ(ext.ZoneOnGuardMask[0], r.Zones0);
        // An unconnected object reports zeroed loop masks in its extended status.
        if (r.Connected) {
            EXPECT_EQ(ext.DevStatus, r.AlarmMask & 7);
            EXPECT_EQ(ext.LoopOnGuardMask[0], r.Guard0);
            EXPECT_EQ(ext.LoopAlarmMask[0], r.Alarm0);
            EXPECT_EQ(ext.LoopFailureMask[0], r.Failure0);
        } else {
            EXPECT_EQ(ext.LoopOnGuardMask[0], 0);
        }
        EXPECT_EQ(sub3->Status(), r.SubStatus);
        EXPECT_EQ(sub3->IsOnGuard(), r.SubOnGuard);
        const TZelkStatusExt subExt = sub3->ZelkStatusExt();
        EXPECT_EQ(subExt.ZoneOnGuardMask[0], r.SubOnGuard ? 0x04 : 0);
        // The sub-object's extended mask is the object's guard byte limited to its own loop bit.
        if (r.SubStatus != 1) {
            EXPECT_EQ(subExt.LoopOnGuardMask[0], r.Guard0 & 0x04);
        }
        // Groups beyond GroupNum (2) never count.
        s = {};
        s.GroupStatus[2] = 0x10;
        EXPECT_FALSE(o->Connected());
    }
}

TEST(SedraTree, SettersAndRemovalsRaiseTheirEvents) {
    {
        TreeRig rig;
        TQoSedraObject* o = rig.Object;
        o->AddSubObject(1, u"")->SetLoopMask(Mask({1}));
        o->AddSubObject(2, u"")->SetLoopMask(Mask({2}));
        rig.Hear(o, 1);
        TRxTestAccess::IntStatus(*o).LoopOnGuardMask[0] = 0x01;
        // Group 10 is heard and loop 1 is armed. Switching to ext mode first reports the object as
        // no longer on guard (s=3, g=0), then connects each sub-object: sub-object 1 is armed
        // (s=2) and sub-object 2 is not (s=3).
        o->SetExtMode(true);
        o->SetExtMode(true);  // no change: nothing
        // Changing redirection re-reports the object's status.
        o->SetRedirectSubObjectAlarms(true);
        o->AddSubObject(3, u"")->SetLoopMask(Mask({3}));
        // Removing a sub-object disconnects it and then re-reports the object. Leaving ext mode
        // reports the object armed again, then disconnects every remaining sub-object in list
        // order.
        o->RemoveSubObjectByID(2);
        o->SetExtMode(false);
        EXPECT_EQ(rig.Log.Lines(),
                  (Lines{"zst 70030900 s=3 g=0", "z+ 70030901 s=2 g=1", "z+ 70030902 s=3 g=0", "zst 70030900 s=3 g=0",
                         "z+ 70030903 s=3 g=0", "z- 70030902", "zst 70030900 s=3 g=0", "zst 70030900 s=2 g=1",
                         "z- 70030901", "z- 70030903"}));
        for (TQoObject* s : rig.Log.Senders()) EXPECT_EQ(s, o);
    }
    {
        // Removing a node with two connected objects: per object, its heard
        // groups, the object and its Zelk disconnection, sender the hub.
        TreeRig rig;
        // The second object covers groups 20..21. Hearing its index 1 marks group 21, so the group
        // events carry group addresses while the object events carry start addresses.
        TQoSedraObject* second = rig.Node->AddObject(20, 2, u"");
        rig.Hear(rig.Object, 0);
        rig.Hear(rig.Object, 1);
        rig.Hear(second, 1);
        rig.Channel->Hub()->RemoveNodeByID(3);
        EXPECT_EQ(rig.Log.Lines(), (Lines{"grp- 1 3 9", "grp- 1 3 10", "obj- 1 3 9", "z- 70030900", "grp- 1 3 21",
                                          "obj- 1 3 20", "z- 70031400"}));
        for (TQoObject* s : rig.Log.Senders()) EXPECT_EQ(s, rig.Channel->Hub());
    }
    {
        // Removing a connected object in ext mode: sender the node.
        TreeRig rig;
        rig.Object->AddSubObject(4, u"");
        rig.Object->SetExtMode(true);
        rig.Hear(rig.Object);
        // Clearing drops the connection events, so only the removal sequence is compared; in ext
        // mode it also disconnects sub-object 4.
        rig.Log.Clear();
        rig.Node->RemoveObjectByID(9);
        EXPECT_EQ(rig.Log.Lines(), (Lines{"grp- 1 3 9", "obj- 1 3 9", "z- 70030900", "z- 70030904"}));
        for (TQoObject* s : rig.Log.Senders()) EXPECT_EQ(s, rig.Node);
        EXPECT_EQ(rig.Node->ObjectCount(), 0);
    }
    {
        // Without a controller the ext mode setter does nothing.
        TQoSedraObject lone(nullptr, 1, 1, u"");
        // Ext mode is refused without a controller, while the redirection flag is stored
        // regardless.
        lone.SetExtMode(true);
        EXPECT_FALSE(lone.ExtMode());
        lone.SetRedirectSubObjectAlarms(true);
        EXPECT_TRUE(lone.RedirectSubObjectAlarms());
    }
}

TEST(SedraTree, NodeAndHubCommandsNeedAnActiveChannel) {
    TreeRig rig;
    double date = 0;
    std::uint8_t ver = 0;
    // The channel was never switched on: commands that return a bool give false, those that return
    // a code give 10, and the command and packet counters stay at 0.
    EXPECT_FALSE(rig.Channel->Hub()->GetFWVer(ver, date));
    EXPECT_FALSE(rig.Node->CheckNode());
    EXPECT_FALSE(rig.Node->GetNodeItemStatus());
    EXPECT_EQ(rig.Node->ClearNodeObjects(), 10);
    EXPECT_EQ(rig.Node->SetNodeType(1), 10);
    EXPECT_EQ(rig.Node->AddNodeObject(1, 2, true), 10);
    EXPECT_EQ(rig.Node->RemoveNodeObject(1, 2, false), 10);
    EXPECT_EQ(rig.Channel->CmdNum(), 0);
    EXPECT_EQ(rig.Channel->PackNum(), 0);
}

// ---- streams ---------------------------------------------------------------

namespace {

// Stream writer for hand-made trees.
struct Block {
    // A fluent writer that lays out the format the loaders read. Name writes a class name as
    // 32-bit counted text, and Head writes a zero word followed by the child count.
    TQoMemoryStream S;
    Block& Head(std::uint32_t children) {
        S.WriteU32(0);
        S.WriteU32(children);
        return *this;
    }
    Block& Name(const char* name) {
        const std::string n(name);
        S.WriteText32(std::u16string(n.begin(), n.end()));
        return *this;
    }
    Block& U8(std::uint8_t v) {
        S.WriteU8(v);
        return *this;
    }
    Block& Text(const std::u16string& t) {
        S.WriteText16(t);
        return *this;
    }
    Block& Bool(bool v) {
        S.WriteBool32(v);
        return *this;
    }
    Block& Object(std::uint8_t id, std::uint8_t start, std::uint8_t groups) {
        // An object record contains its class name, a header with no children, its ID, an empty
        // description, its start address, its group count and three boolean flags, all false.
        Name("TQoSedraObject").Head(0).U8(id).Text(u"").U8(start).U8(groups).Bool(false).Bool(false).Bool(false);
        return *this;
    }
};

void LoadInto(TQoObject& root, TQoMemoryStream& s) {
    // Rewinds first, because writing leaves the position at the end.
    s.SetPosition(0);
    root.LoadFromStream(s);
}

}  // namespace

TEST(SedraTree, AChannelStreamsRoundTrip) {
    // Registration lets the class names in a stream be mapped to classes when loading.
    RegisterQoClasses();
    // The root outlives the inner scope, so the checks after the block show that the loaded
    // channel stays with the root once the source controller is destroyed.
    TQoObject root(nullptr);
    {
        TQoSedraController c(nullptr);
        auto* ch = c.AddChannel(5, 12, u"Канал 5");
        ch->Hub()->SetDescription(u"хаб");
        auto* n1 = ch->Hub()->AddNode(1, 1, u"узел 1");
        ch->Hub()->AddNode(2, 2, u"");
        auto* o = n1->AddObject(40, 3, u"объект");
        o->SetExtMode(true);
        o->SetRedirectSubObjectAlarms(true);
        o->SetHubMode(true);
        o->AddSubObject(2, u"раздел")->SetLoopMask(Mask({1, 9, 64}));
        n1->AddObject(7, 1, u"");
        // The heard bit is set only to show that it is dropped: the loaded object is not
        // connected.
        TRxTestAccess::IntStatus(*o).GroupStatus[0] = kSedraGroupHeard;  // status is not streamed

        TQoMemoryStream s;
        ch->SaveToStream(s);
        TQoSedraController loaded(nullptr);
        TQoMemoryStream copy(s.Bytes());
        // Loading into a channel created for a second controller shows that nothing links it to
        // the source tree; it comes back inactive.
        auto item = TQoSedraChannel::CreateForLoad(&loaded, 0);
        item->LoadFromStream(copy);
        auto* lc = static_cast<TQoSedraChannel*>(item.get());
        EXPECT_EQ(lc->ID(), 5);
        EXPECT_EQ(lc->Port(), 12);
        EXPECT_EQ(lc->Description(), u"Канал 5");
        EXPECT_FALSE(lc->Active());
        ASSERT_NE(lc->Hub(), nullptr);
        EXPECT_EQ(lc->Hub()->Description(), u"хаб");
        ASSERT_EQ(lc->Hub()->NodeCount(), 2);
        auto* ln = lc->Hub()->GetNodeByIndex(0);
        EXPECT_EQ(ln->ID(), 1);
        EXPECT_EQ(ln->NodeType(), 1);
        EXPECT_EQ(ln->Description(), u"узел 1");
        EXPECT_EQ(lc->Hub()->GetNodeByIndex(1)->NodeType(), 2);
        ASSERT_EQ(ln->ObjectCount(), 2);
        auto* lo = ln->GetObjectByIndex(0);
        EXPECT_EQ(lo->ID(), 40);
        EXPECT_EQ(lo->StartAddress(), 40);
        EXPECT_EQ(lo->GroupNum(), 3);
        EXPECT_EQ(lo->Description(), u"объект");
        EXPECT_TRUE(lo->ExtMode());
        EXPECT_TRUE(lo->RedirectSubObjectAlarms());
        EXPECT_TRUE(lo->HubMode());
        EXPECT_FALSE(lo->Connected());
        EXPECT_EQ(lo->PrevZelkMsgCode(), 0);
        ASSERT_EQ(lo->SubObjectCount(), 1);
        EXPECT_EQ(lo->GetSubObjectByIndex(0)->LoopMask(), Mask({1, 9, 64}));
        EXPECT_EQ(lo->GetSubObjectByIndex(0)->Description(), u"раздел");
        // Saved again, byte for byte the same.
        TQoMemoryStream again;
        lc->SaveToStream(again);
        // Saving the loaded tree again must give identical bytes, so every field that is read is
        // also written back in the same order.
        EXPECT_EQ(again.Bytes(), s.Bytes());

        // The sub-object's own bytes: ID, text with a 16-bit count, the mask.
        TQoMemoryStream subBytes;
        o->GetSubObjectByIndex(0)->SaveToStream(subBytes);
        // The first eight zero bytes match the header words Block::Head writes, here with no
        // children. After them come ID 2, the count 6 for the six code units of the description
        // (little-endian), and the eight-byte mask.
        EXPECT_EQ(subBytes.Bytes(),
                  (std::vector<std::uint8_t>{0,    0,    0,    0,    0,    0,    0,    0,    2,    6,    0,
                                             0x40, 0x04, 0x30, 0x04, 0x37, 0x04, 0x34, 0x04, 0x35, 0x04, 0x3B,
                                             0x04, 0x01, 0x01, 0,    0,    0,    0,    0,    0x80}));
        // A whole controller's tree loads under a neutral root too.
        TQoMemoryStream whole;
        c.SaveToStream(whole);
        // A full controller stream loads under a plain TQoObject root as one channel item.
        LoadInto(root, whole);
    }
    ASSERT_EQ(root.ItemCount(), 1u);
    EXPECT_NE(dynamic_cast<TQoSedraChannel*>(root.Item(0)), nullptr);
}

TEST(SedraTree, CorruptStreamsFailToLoad) {
    RegisterQoClasses();
    // Builds a channel record: its class name, its hub part, then ID id, an empty description and
    // a trailing byte of 1.
    auto channel = [](std::uint8_t id, std::function<void(Block&)> hub) {
        Block b;
        b.Name("TQoSedraChannel");
        hub(b);
        b.U8(id).Text(u"").U8(1);
        return b;
    };
    // Gives the channel one child: a hub with count nodes, followed by the hub's empty
    // description.
    auto hubWith = [](std::function<void(Block&)> nodes, std::uint32_t count) {
        return [nodes, count](Block& b) {
            b.Head(1).Name("TQoSedraHub").Head(count);
            nodes(b);
            b.Text(u"");
        };
    };
    // A node of ID 1 and type 2 holding one object that starts at start and has groups groups.
    auto nodeWith = [](std::uint8_t start, std::uint8_t groups) {
        return [start, groups](Block& b) {
            b.Name("TQoSedraNode").Head(1).Object(start, start, groups).U8(1).Text(u"").U8(2);
        };
    };
    struct Row {
        const char* Name;
        std::function<Block()> Make;
        std::uint32_t Channels;
    };
    const Row rows[] = {
        {"two hubs",
         [&] {
             Block b;
             b.Name("TQoSedraChannel")
                 .Head(2)
                 .Name("TQoSedraHub")
                 .Head(0)
                 .Text(u"")
                 .Name("TQoSedraHub")
                 .Head(0)
                 .Text(u"");
             b.U8(1).Text(u"").U8(1);
             return b;
         },
         1},
        {"a node straight under the channel",
         [&] { return channel(1, [](Block& b) { b.Head(1).Name("TQoSedraNode").Head(0).U8(1).Text(u"").U8(1); }); }, 1},
        {"an object under the hub",
         [&] { return channel(1, [](Block& b) { b.Head(1).Name("TQoSedraHub").Head(1).Object(1, 1, 1).Text(u""); }); },
         1},
        {"a cut text",
         [&] {
             // Dropping the last four bytes ends the stream before the channel's own ID,
             // description and trailing byte are complete.
             Block b = channel(1, hubWith([](Block&) {}, 0));
             b.S.SetSize(b.S.Size() - 4);
             return b;
         },
         1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        TQoSedraController c(nullptr);
        Block b;
        // Each row's channel bytes follow a controller header that declares r.Channels channels.
        b.Head(r.Channels);
        Block ch = r.Make();
        b.S.WriteBuffer(ch.S.Bytes().data(), ch.S.Bytes().size());
        b.S.SetPosition(0);
        try {
            c.LoadFromStream(b.S);
            // Reached only when no exception was thrown, so loading without an error fails the
            // row.
            ADD_FAILURE() << "loaded";
        } catch (const EQoError& e) {
            EXPECT_STREQ(e.what(), kQoLoadError);
        }
    }
    {
        // A channel without its hub loads, and stays inactive.
        TQoSedraController c(nullptr);
        Block b;
        b.Head(1).Name("TQoSedraChannel").Head(0).U8(3).Text(u"").U8(1);
        b.S.SetPosition(0);
        c.LoadFromStream(b.S);
        ASSERT_EQ(c.ChannelCount(), 1);
        TQoSedraChannel* ch = c.GetChannelByIndex(0);
        EXPECT_EQ(ch->Hub(), nullptr);
        ch->SetActive(true);
        EXPECT_FALSE(ch->Active());
    }
    {
        // An object of no groups loads (and is never connected).
        TQoSedraController c(nullptr);
        Block b;
        b.Head(1);
        Block ch = channel(1, hubWith(nodeWith(10, 0), 1));
        b.S.WriteBuffer(ch.S.Bytes().data(), ch.S.Bytes().size());
        b.S.SetPosition(0);
        c.LoadFromStream(b.S);
        EXPECT_EQ(c.GetChannelByIndex(0)->Hub()->GetNodeByIndex(0)->GetObjectByIndex(0)->GroupNum(), 0);
    }
}

// The five tree classes must be the last entries in the registry, in this order. The controller
// itself is not registered, unlike the five tree classes.
TEST(SedraTree, RegistryEndsWithTheFiveClasses) {
    RegisterQoClasses();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < ObjectItemCreator.Count(); ++i) names.push_back(ObjectItemCreator.Entry(i).Name);
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
              (std::vector<std::string>{"TQoSedraChannel", "TQoSedraHub", "TQoSedraNode", "TQoSedraObject",
                                        "TQoSedraSubObject"}));
    EXPECT_FALSE(ObjectItemCreator.IsRegistered(u"TQoSedraController"));
}
