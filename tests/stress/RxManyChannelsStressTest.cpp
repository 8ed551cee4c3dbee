// Many channels of one threaded family (Tarvo serial and UDP, TarvoFlex,
// Nesk, Sedra) under one controller, each with its simulator sending
// traffic, and handlers on the comm threads acting on their own channel, on
// other channels and on the controller while the host's thread adds, removes
// and looks up channels. Every row: every call returns (a hang ends the
// program through the watchdog rather than holding the suite), every channel
// ends off or removed with its port free, every object and every base
// station (hub) is reported offline once for each time it was reported
// online, and nothing of a channel that is off stays online. Run under ASan
// and TSan too. A switch-on inside a switch-off's reports or a removal has
// its own table over every family (RxSwitchOnRuleStressTest.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/RxFleetSupport.h"

using namespace rxfleet;

namespace {

// The families a row runs over, by index into ThreadedFamilies().
enum FamilyIndex : std::size_t { kTarvoSerial, kTarvoUdp, kTarvoFlex, kNesk, kSedra };

std::string FamilyName(const ::testing::TestParamInfo<std::size_t>& info) {
    return ThreadedFamilies()[info.param].Name;
}

class ManyChannels : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        F = ThreadedFamilies()[GetParam()].Make();
        Dog = RowWatchdog(*F);
    }
    void TearDown() override {
        // A fleet that could not be made (no test port) failed SetUp: nothing to end.
        if (!Dog) return;
        Dog->Step("destroying the controller");
        F.reset();
        Dog.reset();
    }

    // Channel id with its objects, switched on.
    void On(std::uint8_t id) {
        ASSERT_TRUE(F->AddChannel(id));
        F->SetActive(id, true);
        ASSERT_TRUE(F->Active(id)) << "channel " << int(id);
    }
    // Traffic for account on channel id until done holds, however long the
    // machine's load makes that; false when the ceiling, which only ends a
    // test that hangs, came first.
    bool SendUntil(std::uint8_t id, std::uint16_t account, const std::function<bool()>& done) {
        int n = 0;
        return RepeatUntil([&] {
            if (done()) return true;
            F->Send(id, account, n++);
            return false;
        });
    }
    // Traffic for account on channel id until the object is reported online.
    void BringOnline(std::uint8_t id, std::uint16_t account) {
        const auto before = Online(id, account);
        ASSERT_TRUE(SendUntil(id, account, [&] { return Online(id, account) > before; }))
            << "object " << account << " of channel " << int(id) << " never came online\n"
            << F->J.Tail();
    }
    std::size_t Online(std::uint8_t id, std::uint16_t account) {
        std::size_t n = 0;
        for (const Ev& e : F->J.Events()) n += e.Kind == "OC" && e.Ch == id && e.Key == account;
        return n;
    }
    // Channel id's port can be had again; a channel removed from its own
    // thread lets it go once that thread has ended, so this waits for it.
    void ExpectPortFreed(std::uint8_t id) {
        EXPECT_TRUE(F->J.WaitUntil([&] { return F->PortFree(id); })) << "the port of channel " << int(id) << " is held";
    }
    void ExpectPortFreeNow(std::uint8_t id) {
        EXPECT_TRUE(F->PortFree(id)) << "the port of channel " << int(id) << " is held after the call returned";
    }
    void ExpectNothingOnline(std::uint8_t id) {
        for (const auto& what : F->OnlineIn(id))
            ADD_FAILURE() << "channel " << int(id) << " is off, " << what << " is online";
    }
    void ExpectSound() {
        F->J.ExpectBalanced(F->Name());
        Handler.Expect(F->Name());
    }

    std::unique_ptr<Fleet> F;
    std::unique_ptr<Watchdog> Dog;
    Faults Handler;
};

// ---- the storm -----------------------------------------------------------------

// Six channels on, then forty turns of the host: it looks channels up,
// counts them, removes one, or adds and switches on one with a fresh ID;
// after each turn it waits for a round of traffic. Inside the events, on
// whatever thread raised them, the handlers now and then remove their own
// channel, remove an object of another channel or switch another channel
// off (and find its port free once that returned). Channel IDs are never
// used twice, so an ID always means the same channel.
TEST_P(ManyChannels, HandlersAndTheHostActOnChannelsAtOnce) {
    constexpr std::uint8_t kFirst = 6;
    std::mt19937 random(20260 + static_cast<unsigned>(GetParam()));
    std::mutex randomMutex;
    auto roll = [&](int n) {
        std::lock_guard guard(randomMutex);
        return static_cast<int>(random() % static_cast<unsigned>(n));
    };
    const auto accounts = F->Accounts();
    std::atomic<std::uint8_t> added{0};

    static thread_local int depth = 0;
    F->J.Hook = [&](const Ev& e) {
        if (depth >= 2 || e.Ch < 1 || e.Ch > kMaxChannels) return;
        ++depth;
        const int r = roll(100);
        const auto other = static_cast<std::uint8_t>(1 + roll(added.load()));
        if (r < 3) {
            F->RemoveChannel(e.Ch);
        } else if (r < 13 && other != e.Ch) {
            F->RemoveObject(other, accounts[static_cast<std::size_t>(roll(2))]);
        } else if (r < 17 && other != e.Ch) {
            F->SetActive(other, false);
            if (F->HasChannel(other) && !F->Active(other) && !F->J.OnCommThreadOf(other) && !F->PortFree(other))
                Handler.Add("channel " + std::to_string(other) + " switched off by a handler of channel " +
                            std::to_string(e.Ch) + " still holds its port");
        }
        --depth;
    };

    // One traffic thread a channel, from its addition to the end.
    std::atomic<bool> stop{false};
    Counter rounds;
    std::vector<std::thread> traffic;
    auto startTraffic = [&](std::uint8_t id) {
        traffic.emplace_back([&, id] {
            for (int n = 0; !stop; ++n) {
                F->Send(id, accounts[static_cast<std::size_t>(n / 2 % 2)], n);
                rounds.Add();
            }
        });
    };
    auto addOne = [&](std::uint8_t id) {
        ASSERT_TRUE(F->AddChannel(id));
        added = id;
        F->SetActive(id, true);
        startTraffic(id);
    };

    Dog->Step("switching the first channels on");
    for (std::uint8_t id = 1; id <= kFirst; ++id) addOne(id);
    for (int turn = 0; turn < 40; ++turn) {
        Dog->Step("host turn " + std::to_string(turn));
        const int r = roll(100);
        const auto id = static_cast<std::uint8_t>(1 + roll(kMaxChannels));
        if (r < 40) {
            (void)F->HasChannel(id);
            (void)F->ChannelCount();
        } else if (r < 60) {
            F->RemoveChannel(id);
        } else if (r < 80 && added < kMaxChannels) {
            addOne(static_cast<std::uint8_t>(added + 1));
        }
        ASSERT_TRUE(rounds.WaitAtLeast(rounds.Value() + static_cast<long>(traffic.size())));
    }
    Dog->Step("stopping the traffic");
    stop = true;
    for (auto& t : traffic) t.join();

    Dog->Step("removing every channel");
    for (std::uint8_t id = 1; id <= added; ++id) F->RemoveChannel(id);
    EXPECT_EQ(F->ChannelCount(), 0);
    for (std::uint8_t id = 1; id <= added; ++id) ExpectPortFreed(id);
    ExpectSound();
    Dog->Step("destroying the controller");
    F->DestroyController();
    F->J.ExpectBalanced(F->Name() + ", after the controller went");
}

// ---- the rows of the findings ---------------------------------------------------

// Eight channels; each one's handler of its base station's (hub's) first
// report removes its own channel through the controller, all at about the
// same time on their eight comm threads.
TEST_P(ManyChannels, EachChannelRemovesItselfWhenItsBaseStationIsHeard) {
    constexpr std::uint8_t kCount = 8;
    F->J.Hook = [&](const Ev& e) {
        if (e.Kind == "BC") F->RemoveChannel(e.Ch);
    };
    Dog->Step("switching on");
    for (std::uint8_t id = 1; id <= kCount; ++id) On(id);
    Dog->Step("traffic");
    std::vector<std::thread> traffic;
    for (std::uint8_t id = 1; id <= kCount; ++id)
        traffic.emplace_back(
            [&, id] { SendUntil(id, F->Accounts().front(), [&] { return F->J.CountOf("BC", id) != 0; }); });
    for (auto& t : traffic) t.join();
    for (std::uint8_t id = 1; id <= kCount; ++id) EXPECT_EQ(F->J.CountOf("BC", id), 1u) << "channel " << int(id);
    Dog->Step("checking");
    EXPECT_EQ(F->ChannelCount(), 0);
    for (std::uint8_t id = 1; id <= kCount; ++id) {
        ExpectPortFreed(id);
        EXPECT_EQ(F->J.CountOf("BD", id) + F->J.CountOf("BT", id), 1u) << "channel " << int(id) << "\n" << F->J.Tail();
    }
    ExpectSound();
}

// Channel 1's handler (its comm thread) removes an object of channel 2
// while channel 2's handler removes one of channel 1's, both at once: each
// waits in its handler until the other has come to its own (or stands at
// the lock the two share). Each round brings object A of both channels
// online, then a message of object B on both channels raises the two
// handlers, which remove the other channel's object A. Five rounds; then
// the host switches both off. With a lock per channel the two handlers
// waited for each other for ever.
TEST_P(ManyChannels, TwoChannelsRemoveEachOthersObjectsAtOnce) {
    const std::uint16_t a = F->Accounts()[0], b = F->Accounts()[1];
    std::atomic<int> round{0};
    std::atomic<int> acted[3] = {0, 0, 0};  // a handler came (round number)
    std::atomic<int> done[3] = {0, 0, 0};   // its removal returned
    F->J.Hook = [&](const Ev& e) {
        if ((e.Kind != "RAW" && e.Kind != "MSG") || e.Key != b || (e.Ch != 1 && e.Ch != 2)) return;
        const int r = round.load();
        if (r == 0 || acted[e.Ch].exchange(r) == r) return;
        const std::uint8_t other = e.Ch == 1 ? 2 : 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (acted[other] != r && std::chrono::steady_clock::now() < end)
            if (TRxTestAccess::WaitForWaiter(F->Lock(), 5)) break;
        F->RemoveObject(other, a);
        done[e.Ch] = r;
    };
    Dog->Step("switching on");
    On(1);
    On(2);
    for (int r = 1; r <= 5; ++r) {
        Dog->Step("round " + std::to_string(r));
        for (std::uint8_t id : {1, 2}) {
            if (!F->ObjectOnline(id, a)) F->AddObject(id, a);
            BringOnline(id, a);
        }
        round = r;
        // Object B's messages until the channel's handler has made its removal.
        std::vector<std::thread> senders;
        for (std::uint8_t id : {1, 2})
            senders.emplace_back([&, id] { SendUntil(id, b, [&] { return done[id] == r; }); });
        for (auto& t : senders) t.join();
        round = 0;
        for (std::uint8_t id : {1, 2}) {
            ASSERT_EQ(done[id].load(), r)
                << "channel " << int(id)
                << (acted[id] == r ? ": its handler's removal of the other channel's object hangs"
                                   : " never heard object B")
                << "\n"
                << F->J.Tail();
            EXPECT_FALSE(F->HasChannel(id) && F->ObjectOnline(id, a)) << "channel " << int(id);
        }
    }
    Dog->Step("the host switches both off");
    for (std::uint8_t id : {1, 2}) {
        F->SetActive(id, false);
        ExpectPortFreeNow(id);
        ExpectNothingOnline(id);
    }
    ExpectSound();
}

// The object's time-out (the host's tick in Tarvo, the receiver's silence
// in Nesk): its handler removes the object and then the object's
// sub-object, while the code that raised the time-out still holds both.
// The families whose objects time out and hold sub-objects.
class ManyChannelsWithSubObjects : public ManyChannels {};

// The sub-object's removal must not free it while the time-out still reads
// it (the sanitizer build aborts on a use after free).
TEST_P(ManyChannelsWithSubObjects, ATimeOutHandlerRemovesTheObjectThenItsSubObject) {
    const std::uint16_t account = F->Accounts().front();
    const bool nesk = GetParam() == kNesk;
    if (nesk) SetNeskActivityMs(*F, 300);
    std::atomic<bool> acted{false};
    F->J.Hook = [&](const Ev& e) {
        if (e.Kind == "OT" && e.Ch == 1 && e.Key == account && !acted.exchange(true))
            F->RemoveObjectThenSubObject(1, account);
    };
    Dog->Step("switching on");
    On(1);
    On(2);
    BringOnline(1, account);
    BringOnline(2, account);
    Dog->Step("the time-out");
    if (!nesk) {
        SetTarvoTimeouts(*F, 1, 1, kRxNever);
        for (int i = 0; i < 3 && !acted; ++i) F->Tick(1);
    }
    ASSERT_TRUE(F->J.WaitUntil([&] { return acted.load(); })) << F->J.Tail();
    // Looked at outside the journal's lock: the object's state is read under
    // the receiver lock, which a comm thread holds while it records events.
    ASSERT_TRUE(F->J.WaitUntil([&] { return !F->ObjectOnline(1, account); }));
    Dog->Step("switching off");
    for (std::uint8_t id : {1, 2}) {
        F->SetActive(id, false);
        ExpectPortFreeNow(id);
        ExpectNothingOnline(id);
    }
    ExpectSound();
}

// Both objects online; the host switches the channel off, and the handler
// of the first offline report removes the channel through the controller:
// the other object is still reported offline, and the station's loss too.
TEST_P(ManyChannels, TheFirstOfflineReportOfASwitchOffRemovesTheChannel) {
    std::atomic<bool> acted{false};
    F->J.Hook = [&](const Ev& e) {
        if (e.Ch == 1 && (e.Kind == "OD" || e.Kind == "OT") && !acted.exchange(true)) F->RemoveChannel(1);
    };
    On(1);
    On(2);
    for (const std::uint16_t a : F->Accounts()) BringOnline(1, a);
    BringOnline(2, F->Accounts().front());
    Dog->Step("the host switches channel 1 off");
    F->SetActive(1, false);
    EXPECT_TRUE(acted);
    EXPECT_FALSE(F->HasChannel(1));
    EXPECT_EQ(F->ChannelCount(), 1);
    ExpectPortFreed(1);
    EXPECT_EQ(F->J.CountOf("BD", 1) + F->J.CountOf("BT", 1), 1u) << F->J.Tail();
    EXPECT_EQ(F->J.CountOf("OD", 1) + F->J.CountOf("OT", 1), F->Accounts().size()) << F->J.Tail();
    Dog->Step("switching channel 2 off");
    F->SetActive(2, false);
    ExpectSound();
}

// A handler of a switch-off's first offline report switches the channel
// off again: once that inner call has returned, nothing of the channel is
// online, and every report owed still comes once.
TEST_P(ManyChannels, ASwitchOffInsideASwitchOffsReports) {
    std::atomic<bool> acted{false};
    F->J.Hook = [&](const Ev& e) {
        if (e.Ch != 1 || (e.Kind != "OD" && e.Kind != "OT") || acted.exchange(true)) return;
        F->SetActive(1, false);
        for (const auto& what : F->OnlineIn(1))
            Handler.Add("the inner switch-off has returned and " + what + " is online");
    };
    On(1);
    for (const std::uint16_t a : F->Accounts()) BringOnline(1, a);
    Dog->Step("the host switches off");
    F->SetActive(1, false);
    EXPECT_TRUE(acted);
    ExpectPortFreeNow(1);
    ExpectNothingOnline(1);
    EXPECT_EQ(F->J.CountOf("BD", 1) + F->J.CountOf("BT", 1), 1u) << F->J.Tail();
    ExpectSound();
}

INSTANTIATE_TEST_SUITE_P(Rx, ManyChannels, ::testing::Values(kTarvoSerial, kTarvoUdp, kTarvoFlex, kNesk, kSedra),
                         FamilyName);
INSTANTIATE_TEST_SUITE_P(Rx, ManyChannelsWithSubObjects, ::testing::Values(kTarvoSerial, kTarvoUdp, kNesk), FamilyName);

}  // namespace
