// The IP controller's indexes and its pool of information readers under
// concurrency: a storm of panels connecting at once is read by a few workers
// while a host thread adds, changes and removes objects and looks them up,
// request threads ask the panels, panels are taken over and objects removed
// with their reads queued; then the controller is freed with reads queued
// and running. Nothing races, nothing is touched after it is freed, and the
// lookups agree with the lists at the end (run under TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/ip/QoIPManager.h"
#include "tests/sim/SimVistor.h"
#include "tests/sim/receivers/SimIPPanel.h"
#include "tests/stress/IpStressSupport.h"

using namespace ipstress;

namespace {

std::unique_ptr<qorsim::SimIPPanel> Panel(std::uint16_t id) {
    return std::make_unique<qorsim::SimIPPanel>(id, std::make_shared<qorsim::VistorModel>(0x18000000u + id, 0x06));
}

}  // namespace

TEST(IpFleetStress, AStormReadByAFewWorkersWhileTheListChanges) {
    constexpr std::uint16_t kPanels = 24;
    constexpr std::size_t kWorkers = 4;
    TQoIPSettings settings = FastSettings();
    settings.InfoReadWorkers = kWorkers;
    auto c = Listening(settings);
    ASSERT_TRUE(c->Active());
    std::vector<std::unique_ptr<qorsim::SimIPPanel>> panels;
    for (std::uint16_t id = 1; id <= kPanels; ++id) {
        ASSERT_TRUE(c->AddObject(id, false, u""));
        panels.push_back(Panel(id));
    }

    // The host's thread: objects of its own come and go and change kind,
    // and every object is looked up, while the storm is handled. The storm
    // is not over before it has had its rounds, however the threads are
    // scheduled.
    constexpr int kHostRounds = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> found{0}, hostRounds{0};
    std::thread host([&] {
        for (int round = 0; !stop.load(); ++round) {
            const auto id = static_cast<std::uint16_t>(1000 + round % 16);
            if (c->AddObject(id, round % 2 == 0, u"host") == nullptr) c->ChangeObjectType(id, round % 3 == 0);
            for (std::uint16_t look = 1; look <= kPanels; ++look) {
                if (c->GetObjectByID(look) != nullptr) ++found;
                std::uint8_t status = 0;
                bool guard = false;
                c->GetObjectStatusByUID(static_cast<std::uint32_t>(look) << 8, status, guard);
            }
            if (round % 4 == 3) c->RemoveObjectByID(static_cast<std::uint16_t>(1000 + (round / 4) % 16));
            c->ObjectCount();
            ++hostRounds;
        }
    });

    // Every panel connects at once; a few are taken over by a second
    // connection, and two objects go while their reads may still be queued.
    for (auto& p : panels) ASSERT_TRUE(p->Connect(c->ListeningPort()) && p->Identify());
    std::vector<std::unique_ptr<qorsim::SimIPPanel>> again;
    for (std::uint16_t id = 1; id <= 4; ++id) {
        again.push_back(Panel(id));
        ASSERT_TRUE(again.back()->Connect(c->ListeningPort()) && again.back()->Identify());
    }
    c->Pump(5);
    c->RemoveObjectByID(kPanels);
    c->RemoveObjectByID(kPanels - 1);

    // Request threads ask the panels that are online.
    std::atomic<bool> asked{false};
    std::vector<std::thread> requesters;
    for (std::uint16_t r = 0; r < 2; ++r) {
        requesters.emplace_back([&, r] {
            for (int n = 0; n < 10; ++n) {
                const auto id = static_cast<std::uint16_t>(5 + r * 5 + n % 4);
                std::uint32_t device = 0;
                std::uint8_t upgrade = 0;
                // Objects 5 to 16 stay in the list to the end.
                if (TQoIPBasicObject* o = c->GetObjectByID(id); o != nullptr && o->Connected())
                    o->ReadID(device, upgrade);
            }
            asked = true;
        });
    }

    const bool storm = PumpUntil(
        *c,
        [&] {
            for (std::uint16_t id = 5; id <= kPanels - 2; ++id) {
                TQoIPBasicObject* o = c->GetObjectByID(id);
                if (o == nullptr || !o->ExtVersion()) return false;
            }
            return c->InfoReadsPending() == 0 && asked.load() && hostRounds.load() >= kHostRounds;
        },
        60000);
    for (auto& t : requesters) t.join();
    stop = true;
    host.join();
    EXPECT_TRUE(storm) << "the host had " << hostRounds.load() << " rounds, " << c->InfoReadsPending()
                       << " reads are pending";
    EXPECT_GT(found.load(), 0);
    EXPECT_LE(c->InfoReadThreads(), kWorkers);
    c->Pump(20);
    EXPECT_TRUE(c->LookupsAgree());

    // Freed with reads queued and running: silent panels hold the workers.
    for (std::uint16_t id = 1; id <= 12; ++id) {
        panels[id - 1]->SetFaults({.Silent = true});
        panels[id - 1]->Disconnect();
    }
    ASSERT_TRUE(PumpUntil(*c, [&] { return !c->GetObjectByID(12)->Connected(); }));
    std::vector<std::unique_ptr<qorsim::SimIPPanel>> silent;
    for (std::uint16_t id = 5; id <= 12; ++id) {
        silent.push_back(Panel(id));
        silent.back()->SetFaults({.Silent = true});
        ASSERT_TRUE(silent.back()->Connect(c->ListeningPort()) && silent.back()->Identify());
    }
    ASSERT_TRUE(PumpUntil(*c, [&] { return c->InfoReadsPending() > kWorkers; }));
    c.reset();
}
