// Stored receiver trees load as they were stored: values the setters and Add
// refuse but an earlier program could write (a channel ID outside 1..16 or a
// sibling's, a Sedra object of more than eight groups or past address 255,
// an IP object or hub with 256 children) load and save back byte for byte.
// Activation refuses only a channel whose objects would take the UIDs of an
// active sibling's, before anything opens.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/QoClasses.h"
#include "receivers/bolva/QoBolvaManager.h"
#include "receivers/ip/QoIPManager.h"
#include "receivers/nesk/QoNeskManager.h"
#include "receivers/sedra/QoSedraManager.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "receivers/tarvoflex/QoTarvoFlexManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/sim/TestPorts.h"
#include "tests/sim/receivers/SimSedraHub.h"

namespace {

// A stream written field by field, the way the tree classes write theirs.
struct Out {
    TQoMemoryStream S;
    // The inherited block: tag 0 and the child count; the children follow.
    Out& Block(std::uint32_t children) {
        S.WriteU32(0);
        S.WriteU32(children);
        return *this;
    }
    Out& Name(const char* name) {
        const std::string n(name);
        S.WriteText32(std::u16string(n.begin(), n.end()));
        return *this;
    }
    Out& U8(unsigned v) {
        S.WriteU8(static_cast<std::uint8_t>(v));
        return *this;
    }
    Out& U16(unsigned v) {
        S.WriteU16(static_cast<std::uint16_t>(v));
        return *this;
    }
    Out& Text(const std::u16string& t) {
        S.WriteText16(t);
        return *this;
    }
    Out& Bool(bool v) {
        S.WriteBool32(v);
        return *this;
    }
    Out& Zeros(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) S.WriteU8(0);
        return *this;
    }
};

using Write = std::function<void(Out&)>;

// Channels of each family, with no children.
Write TarvoSerial(unsigned id) {
    return [id](Out& o) { o.Name("TQoTarvoSerialChannel").Block(0).U8(id).Text(u"T").U16(10).U16(30).U8(4); };
}
Write TarvoFlexNet(unsigned id) {
    return
        [id](Out& o) { o.Name("TQoTarvoFlexNetChannel").Block(0).U8(id).Text(u"F").U16(10).U16(30).U16(7001).U8(2); };
}
Write Nesk(unsigned id) {
    return [id](Out& o) { o.Name("TQoNeskChannel").Block(0).U8(id).U8(5).Text(u"N").U16(45); };
}
Write Bolva(unsigned id) {
    return [id](Out& o) { o.Name("TQoBolvaChannel").Block(0).U8(id).Text(u"B").U8(0).U16(6001); };
}
// A Sedra channel with one node holding objects of (start, groups).
Write Sedra(unsigned id, std::vector<std::pair<unsigned, unsigned>> objects = {}) {
    return [id, objects](Out& o) {
        o.Name("TQoSedraChannel").Block(1);
        o.Name("TQoSedraHub").Block(objects.empty() ? 0 : 1);
        if (!objects.empty()) {
            o.Name("TQoSedraNode").Block(static_cast<std::uint32_t>(objects.size()));
            for (const auto& [start, groups] : objects) {
                o.Name("TQoSedraObject").Block(1);
                o.Name("TQoSedraSubObject").Block(0).U8(1).Text(u"p").Zeros(8);
                o.U8(start).Text(u"o").U8(start).U8(groups).Bool(true).Bool(false).Bool(false);
            }
            o.U8(3).Text(u"n").U8(1);
        }
        o.Text(u"h");
        o.U8(id).Text(u"S").U8(2);
    };
}
// An IP object (or hub) with n sub-objects (hub objects).
Write IPObject(unsigned id, unsigned n) {
    return [id, n](Out& o) {
        o.Name("TQoIPObject").Block(n);
        for (unsigned i = 0; i < n; ++i) o.Name("TQoIPSubObject").Block(0).Text(u"").U8(i).Zeros(8);
        o.Text(u"obj").U16(id).U16(60).Zeros(7).Bool(false).Bool(true);
    };
}
Write IPHub(unsigned id, unsigned n) {
    return [id, n](Out& o) {
        o.Name("TQoIPHub").Block(n);
        for (unsigned i = 0; i < n; ++i) o.Name("TQoIPHubObject").Block(0).Text(u"").U8(i);
        o.Text(u"hub").U16(id).U16(60).Zeros(7);
    };
}

// The controller's block with its channels (objects), then its own fields.
std::vector<std::uint8_t> Tree(const std::vector<Write>& children, const Write& own = {}) {
    Out o;
    o.Block(static_cast<std::uint32_t>(children.size()));
    for (const auto& c : children) c(o);
    if (own) own(o);
    return o.S.Bytes();
}

}  // namespace

TEST(RxStoredTree, TreesTheSettersWouldRefuseLoadAndSaveBackByteEqual) {
    RegisterQoClasses();
    const auto ipOwn = [](Out& o) { o.U16(5000).U16(30); };
    struct Row {
        const char* Name;
        std::function<std::unique_ptr<TQoObject>()> Make;
        std::vector<std::uint8_t> Stream;
    };
    const Row rows[] = {
        {"Tarvo channels 0, 17 and 17 again", [] { return std::make_unique<TQoTarvoController>(); },
         Tree({TarvoSerial(0), TarvoSerial(17), TarvoSerial(17)})},
        {"TarvoFlex channels 1 and 17", [] { return std::make_unique<TQoTarvoFlexController>(); },
         Tree({TarvoFlexNet(1), TarvoFlexNet(17)})},
        {"Nesk channels 40 and 40", [] { return std::make_unique<TQoNeskController>(); }, Tree({Nesk(40), Nesk(40)})},
        {"Bolva channels 0 and 17", [] { return std::make_unique<TQoBolvaController>(nullptr); },
         Tree({Bolva(0), Bolva(17)})},
        {"Sedra channels 17 and 17", [] { return std::make_unique<TQoSedraController>(nullptr); },
         Tree({Sedra(17), Sedra(17)})},
        {"Sedra objects of 12 groups and past address 255",
         [] { return std::make_unique<TQoSedraController>(nullptr); }, Tree({Sedra(1, {{10, 12}, {250, 8}, {0, 0}})})},
        {"IP object with 256 sub-objects", [] { return std::make_unique<TQoIPController>(nullptr); },
         Tree({IPObject(7, 256)}, ipOwn)},
        {"IP hub with 256 hub objects", [] { return std::make_unique<TQoIPController>(nullptr); },
         Tree({IPHub(8, 256), IPObject(9, 1)}, ipOwn)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        auto root = r.Make();
        TQoMemoryStream in(r.Stream);
        ASSERT_NO_THROW(root->LoadFromStream(in));
        EXPECT_EQ(in.Position(), in.Size());
        TQoMemoryStream out;
        root->SaveToStream(out);
        EXPECT_EQ(out.Bytes(), r.Stream);
    }
}

TEST(RxStoredTree, LoadedValuesStayAsStoredAndHarmless) {
    RegisterQoClasses();
    {
        // A Sedra object of 12 groups: its status holds eight; the groups
        // past the eighth are in its range but never counted.
        TQoSedraController c(nullptr);
        TQoMemoryStream in(Tree({Sedra(1, {{10, 12}, {250, 8}})}));
        c.LoadFromStream(in);
        TQoSedraNode* node = c.GetChannelByIndex(0)->Hub()->GetNodeByID(3);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetObjectByID(10)->GroupNum(), 12);
        EXPECT_EQ(node->GetObjectByGroupID(21), node->GetObjectByID(10));
        EXPECT_EQ(node->GetObjectByGroupID(255), node->GetObjectByID(250));
        EXPECT_EQ(node->GetObjectByGroupID(2), nullptr);  // no wrap past 255
        EXPECT_FALSE(node->GetObjectByID(10)->Connected());
        // The setters keep refusing such values.
        EXPECT_EQ(node->AddObject(100, 9, u""), nullptr);
        EXPECT_EQ(node->AddObject(250, 7, u""), nullptr);
        EXPECT_EQ(c.AddChannel(17, 1, u""), nullptr);
    }
    {
        // An IP object with 256 sub-objects shows the count as a byte.
        TQoIPController c(nullptr);
        TQoMemoryStream in(Tree({IPObject(7, 256)}, [](Out& o) { o.U16(5000).U16(30); }));
        c.LoadFromStream(in);
        auto* obj = static_cast<TQoIPObject*>(c.GetObjectByID(7));
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->ItemCount(), 256u);
        EXPECT_EQ(obj->SubObjectCount(), 0);  // 256 modulo 256
        EXPECT_NE(obj->GetSubObjectByID(255), nullptr);
        EXPECT_EQ(obj->AddSubObject(0, u""), nullptr);
    }
}

TEST(RxStoredTree, ActivationRefusesOnlyAChannelWhoseUIDsAnActiveSiblingHas) {
    RegisterQoClasses();
    {
        // Tarvo over UDP: channel 17 beside an active channel 1.
        TQoTarvoController c;
        const std::uint16_t p1 = qorsim::TestPort();
        auto* one = c.AddChannel(1, p1, 1, u"");
        ASSERT_NE(one, nullptr);
        Out o;
        o.Block(1);
        o.Name("TQoTarvoNetChannel").Block(0).U8(17).Text(u"").U16(10).U16(30).U16(qorsim::TestPort()).U8(1);
        TQoMemoryStream in(o.S.Bytes());
        c.LoadChildItemsFromStream(in);
        ASSERT_EQ(c.ChannelCount(), 1);  // the load replaced the list
        auto* seventeen = c.GetChannelByIndex(0);
        EXPECT_EQ(seventeen->ID(), 17);
        // Alone, channel 17 works.
        seventeen->SetActive(true);
        EXPECT_TRUE(seventeen->Active());
        seventeen->SetActive(false);
        one = c.AddChannel(1, p1, 1, u"");
        ASSERT_NE(one, nullptr);
        one->SetActive(true);
        ASSERT_TRUE(one->Active());
        try {
            seventeen->SetActive(true);
            ADD_FAILURE() << "activated";
        } catch (const EQoError& e) {
            EXPECT_NE(std::string(e.what()).find("Channel 17"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("channel 1"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(seventeen->Active());
        // Channel 2 does not collide.
        auto* two = c.AddChannel(2, qorsim::TestPort(), 1, u"");
        two->SetActive(true);
        EXPECT_TRUE(two->Active());
        // Once channel 1 is off, channel 17 activates.
        one->SetActive(false);
        seventeen->SetActive(true);
        EXPECT_TRUE(seventeen->Active());
    }
    {
        // Sedra: the port of the refused channel is never opened.
        qorsim::SedraHubSim sim1, sim17;
        TQoSedraController c(nullptr);
        const unsigned com1 = linktest::NextCom(), com17 = linktest::NextCom();
        qorsim::BindCom(com1, sim1.SlavePath());
        qorsim::BindCom(com17, sim17.SlavePath());
        TQoMemoryStream in(Tree({Sedra(1), Sedra(17)}));
        c.LoadFromStream(in);
        TQoSedraChannel* one = c.GetChannelByIndex(0);
        TQoSedraChannel* seventeen = c.GetChannelByIndex(1);
        one->SetPort(static_cast<std::uint8_t>(com1));
        seventeen->SetPort(static_cast<std::uint8_t>(com17));
        one->SetPortFactory(sim1.PortFactory());
        seventeen->SetPortFactory(sim17.PortFactory());
        one->SetActive(true);
        ASSERT_TRUE(one->Active());
        EXPECT_THROW(seventeen->SetActive(true), EQoError);
        EXPECT_FALSE(seventeen->Active());
        EXPECT_FALSE(sim17.PortOpen());
        one->SetActive(false);
        seventeen->SetActive(true);
        EXPECT_TRUE(seventeen->Active());
        EXPECT_TRUE(sim17.PortOpen());
        seventeen->SetActive(false);
    }
}
