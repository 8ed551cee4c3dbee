// Deactivating a Sedra channel at each point of its communication thread's
// cycle: from the moment the deactivation begins the modem receives no byte
// and sees no DTR change and the hub is not heard any more; the hub-lost
// events and the port closing come as usual.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "receivers/sedra/QoSedraManager.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/receivers/sedra/SedraTestSupport.h"
#include "tests/sim/receivers/SimSedraHub.h"

using qorsim::SedraGroupRecord;
using qorsim::SedraHubSim;
using sedratest::EventLog;

namespace {

struct Rig {
    SedraHubSim Sim;
    EventLog Log;
    TQoSedraController Controller{nullptr};
    TQoSedraChannel* Channel = nullptr;

    Rig() {
        Log.Attach(Controller);
        const unsigned com = linktest::NextCom();
        qorsim::BindCom(com, Sim.SlavePath());
        Channel = Controller.AddChannel(1, static_cast<std::uint8_t>(com), u"");
        Channel->SetPortFactory(Sim.PortFactory());
        Channel->SetPauses({20, 20, 20});
        Channel->Hub()->AddNode(3, 2, u"")->AddObject(10, 4, u"");
    }
};

struct Point {
    const char* Name;
    // Sets the rig up before activation.
    std::function<void(Rig&)> Arrange;
    // Holds once the thread stands at the point.
    std::function<bool(Rig&)> Reached;
    bool HubHeard;  // the hub was heard before the deactivation began (hub- expected)
};

}  // namespace

TEST(SedraDeactivation, NothingReachesTheModemOnceItBegins) {
    const std::vector<Point> points = {
        {"between calls, after a refused answer",
         [](Rig& r) {
             r.Sim.SetAnswer(SedraHubSim::Answer::Refuse);
             r.Channel->SetPauses({20, 20, 60000});
         },
         [](Rig& r) { return r.Sim.Calls() == 0 && !r.Sim.Commands().empty() && r.Sim.Commands().back() == "ATA"; },
         false},
        {"mid-dialogue, waiting for the echo command's answer", [](Rig& r) { r.Sim.SetSilentCommand("ATE0"); },
         [](Rig& r) { return !r.Sim.Commands().empty() && r.Sim.Commands().back() == "ATE0"; }, false},
        {"mid-dialogue, waiting for the call after ATA", [](Rig& r) { r.Sim.SetAnswer(SedraHubSim::Answer::Silent); },
         [](Rig& r) { return !r.Sim.Commands().empty() && r.Sim.Commands().back() == "ATA"; }, false},
        {"mid-poll, before the reply is read",
         [](Rig& r) {
             r.Channel->SetPauses({60000, 20, 20});
         },
         [](Rig& r) { return !r.Sim.Packets().empty(); }, false},
        {"between polls",
         [](Rig& r) {
             r.Channel->SetPauses({20, 60000, 20});
         },
         [](Rig& r) { return r.Log.Has("hub+ 1"); }, true},
        {"mid-poll, in the item status a record asks (the lock let go for it)",
         [](Rig& r) {
             // Heard for the first time, then a trouble restored: the item
             // status after it, whose reply is read only after a long pause.
             r.Sim.QueueRecords({SedraGroupRecord(3, 10, 0, 8, 0x80)});
             TQoSedraChannel* ch = r.Channel;
             r.Controller.OnZelkObjectConnected = [ch](TQoObject*, std::uint32_t, std::uint8_t,
                                                       const TZelkStatusExt&, bool) { ch->SetPauses({60000, 20, 20}); };
         },
         // The poll was good, but the deactivation began before it ended: the
         // hub is not heard any more, and the object the poll connected goes
         // offline with the switch-off. (After the answer's and the record's.)
         [](Rig& r) {
             const auto packets = r.Sim.Packets();
             return std::count_if(packets.begin(), packets.end(),
                                  [](const auto& p) { return !p.Data.empty() && p.Data[0] == 'K'; }) >= 2;
         },
         false},
    };
    for (int round = 0; round < 2; ++round)
        for (const Point& point : points) {
            SCOPED_TRACE(point.Name);
            Rig rig;
            ASSERT_TRUE(rig.Sim.Ok());
            point.Arrange(rig);
            rig.Channel->SetActive(true);
            ASSERT_TRUE(rig.Channel->Active());
            ASSERT_TRUE(rig.Sim.WaitFor([&] { return point.Reached(rig); }));
            ASSERT_TRUE(rig.Sim.WaitQuiet());
            const std::size_t bytes = rig.Sim.BytesIn();
            const int dtr = rig.Sim.DtrChanges();

            rig.Channel->SetActive(false);

            EXPECT_FALSE(rig.Channel->Active());
            EXPECT_FALSE(rig.Sim.PortOpen());
            ASSERT_TRUE(rig.Sim.WaitQuiet());
            EXPECT_EQ(rig.Sim.BytesIn(), bytes);
            EXPECT_EQ(rig.Sim.DtrChanges(), dtr);
            EXPECT_EQ(rig.Log.Has("hub- 1"), point.HubHeard);
            EXPECT_FALSE(rig.Channel->Hub()->Connected());
            EXPECT_FALSE(rig.Channel->Hub()->GetNodeByID(3)->GetObjectByID(10)->Connected());
            const auto lines = rig.Log.Lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "obj+ 1 3 10"),
                      std::count(lines.begin(), lines.end(), "obj- 1 3 10"));
        }
}
