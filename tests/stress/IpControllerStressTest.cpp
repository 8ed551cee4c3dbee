// The IP controller with requests from worker threads while the test thread
// pumps, events that ask the panels inside the pump, an object removed while
// a worker's request waits, and the controller freed while information reads
// wait. Nothing races and nothing is touched after it is freed (run under
// TSan and ASan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "platform/UdpSocket.h"
#include "receivers/ip/QoIPManager.h"
#include "tests/receivers/RxHostSupport.h"
#include "tests/sim/SimVistor.h"
#include "tests/sim/receivers/SimIPPanel.h"
#include "tests/stress/IpStressSupport.h"

using namespace ipstress;

TEST(IpControllerStress, WorkersAskWhileEventsAskInsideThePumpAndAnObjectGoes) {
    std::atomic<int> statuses{0};  // outlives the controller
    // A request gives up only after a minute, far beyond any wait here: a
    // request that has returned was ended by what happened to its object.
    TQoIPSettings settings = FastSettings();
    settings.Wait = {6000, 10};
    auto c = Listening(settings);
    ASSERT_TRUE(c->Active());
    c->OnZelkObjectMsg.Set([&](TQoObject*, std::uint32_t, const TZelkEventMsg&, std::uint8_t, const TZelkStatusExt&,
                               bool) { ++statuses; });
    constexpr std::uint16_t kWorkers = 3;
    std::vector<std::unique_ptr<qorsim::SimIPPanel>> panels;
    std::vector<TQoIPObject*> objects;
    for (std::uint16_t id = 1; id <= kWorkers + 1; ++id) {
        objects.push_back(static_cast<TQoIPObject*>(c->AddObject(id, false, u"")));
        panels.push_back(
            std::make_unique<qorsim::SimIPPanel>(id, std::make_shared<qorsim::VistorModel>(0x18000000u + id, 0x06)));
        ASSERT_TRUE(panels.back()->Connect(c->ListeningPort()));
        ASSERT_TRUE(panels.back()->Identify());
    }
    // The information reads (an ID and a status each) have been answered.
    ASSERT_TRUE(PumpUntil(*c, [&] {
        for (std::uint16_t i = 0; i < kWorkers; ++i)
            if (!objects[i]->ExtVersion()) return false;
        return true;
    }));

    // Workers ask their panels; the panels' events make the pumping thread ask
    // for their status inside the pump meanwhile.
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> workers;
    for (std::uint16_t i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&, i] {
            TQoIPObject* o = objects[i];
            for (int n = 0; n < 20; ++n) {
                std::uint32_t id = 0;
                std::uint8_t upgrade = 0;
                TQoStatusData status;
                std::uint8_t block[128];
                std::uint8_t size = 32;
                if (!o->ReadID(id, upgrade) || id != 0x18000001u + i) ++failed;
                if (!o->ReadStatus(status)) ++failed;
                if (!o->ReadProgramBlock(static_cast<std::uint16_t>(32 * n), size, block) || size != 32) ++failed;
                panels[i]->SendEvent(0, 17, 1 + n % 8, 0);
            }
            ++done;
        });
    }
    EXPECT_TRUE(PumpUntil(
        *c, [&] { return done.load() == kWorkers; }, 60000));
    for (auto& w : workers) w.join();
    EXPECT_EQ(failed.load(), 0);
    ASSERT_TRUE(PumpUntil(*c, [&] { return statuses.load() >= kWorkers * 20; }))
        << statuses.load() << " of " << kWorkers * 20 << " status events";
    EXPECT_EQ(statuses.load(), kWorkers * 20);

    // The last panel goes silent; the object is removed while a worker's
    // request waits for it: the removal ends the request's wait (long before
    // the request would give up), and the object is freed after it has
    // returned.
    qorsim::SimIPPanel& silent = *panels.back();
    silent.SetFaults({.Silent = true});
    const std::size_t before = silent.Requests().size();
    std::atomic<bool> returned{false};
    bool ok = true;
    std::thread waiter([&] {
        std::uint32_t id = 0;
        std::uint8_t upgrade = 0;
        ok = objects.back()->ReadID(id, upgrade);
        returned = true;
    });
    ASSERT_TRUE(PumpUntil(*c, [&] { return silent.Requests().size() > before; }));
    c->RemoveObjectByID(kWorkers + 1);
    EXPECT_TRUE(PumpUntil(*c, [&] { return returned.load(); })) << "the request still waits for the removed object";
    waiter.join();
    EXPECT_FALSE(ok);
    PumpFor(*c, 20);
    EXPECT_EQ(c->ObjectCount(), kWorkers);
}

TEST(IpControllerStress, FreedWhileInformationReadsWait) {
    // The reads give up only after ten minutes, far beyond the ceiling: a
    // controller freed within it ended their waits itself.
    TQoIPSettings settings;
    settings.Wait = {60000, 10};
    for (int round = 0; round < 3; ++round) {
        auto c = Listening(settings);
        ASSERT_TRUE(c->Active());
        std::vector<std::unique_ptr<qorsim::SimIPPanel>> panels;
        for (std::uint16_t id = 1; id <= 6; ++id) {
            c->AddObject(id, false, u"");
            panels.push_back(
                std::make_unique<qorsim::SimIPPanel>(id, std::make_shared<qorsim::VistorModel>(0x18000001, 0x06)));
            panels.back()->SetFaults({.Silent = true});
            ASSERT_TRUE(panels.back()->Connect(c->ListeningPort()));
            ASSERT_TRUE(panels.back()->Identify());
        }
        ASSERT_TRUE(PumpUntil(*c, [&] {
            for (const auto& p : panels)
                if (p->Requests().empty()) return false;
            return true;
        }));
        rxhost::RunOnHostThread([&] { c.reset(); });
    }
}
