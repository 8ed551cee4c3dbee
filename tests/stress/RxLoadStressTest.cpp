// A live controller of a threaded family (Tarvo serial and UDP, TarvoFlex,
// Nesk, Sedra) whose channel list changes as a whole while the comm threads
// run: a load of the tree the controller saved a moment ago, a stream that
// fails to load, the controller's end, a change of kind of one channel.
// Live means channels 1..3 on with traffic from their simulators, channel
// 1's base station (hub) heard and its first object online.
//
// The load is made from the host's thread, from a handler of one of the
// controller's own channels (on that channel's comm thread), or from a
// handler of a channel of another controller of the same family. Every row:
// every call returns (a hang ends the program through the watchdog), each
// object and base station is reported offline once for each time it was
// reported online, every old channel's port is free once the load has
// returned, the loaded channels are there and off, a handler of the load's
// reports finds no channel that reports (it left the list first) and a
// channel it adds meanwhile leaves too, a loaded channel works once
// switched on, and at the end the lock keeps nothing removed. Run under
// ASan and TSan too: nothing is read after it was freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/QoClasses.h"
#include "tests/stress/RxFleetSupport.h"

using namespace rxfleet;

namespace {

// Who makes the load.
enum class Loader { Host, OwnHandler, OtherController };

struct Row {
    std::size_t Family;  // index into ThreadedFamilies()
    Loader Who = Loader::Host;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    const std::string family = ThreadedFamilies()[info.param.Family].Name;
    switch (info.param.Who) {
        case Loader::Host: return family + "_FromTheHost";
        case Loader::OwnHandler: return family + "_FromAHandlerOfItsOwnChannel";
        case Loader::OtherController: return family + "_FromAHandlerOfAnotherController";
    }
    return family;
}
void PrintTo(const Row& row, std::ostream* out) { *out << RowName({row, 0}); }
std::string FamilyName(const ::testing::TestParamInfo<Row>& info) { return ThreadedFamilies()[info.param.Family].Name; }

std::vector<Row> EveryFamily(Loader who = Loader::Host) {
    std::vector<Row> rows;
    for (std::size_t f = 0; f < ThreadedFamilies().size(); ++f) rows.push_back({f, who});
    return rows;
}

std::vector<Row> LoadRows() {
    std::vector<Row> rows;
    for (const Loader who : {Loader::Host, Loader::OwnHandler, Loader::OtherController})
        for (const Row& row : EveryFamily(who)) rows.push_back(row);
    return rows;
}

// The families with two link kinds (serial and UDP): Tarvo and TarvoFlex.
std::vector<Row> KindRows() { return {{0}, {1}, {2}}; }

class LiveController : public ::testing::TestWithParam<Row> {
protected:
    // Channels 1..kLive are live.
    static constexpr std::uint8_t kLive = 3;
    // The channel a handler adds (and switches on) inside the reports.
    static constexpr std::uint8_t kAdded = 9;

    void SetUp() override {
        RegisterQoClasses();
        F = ThreadedFamilies()[GetParam().Family].Make();
        A = F->Accounts();
        Dog = RowWatchdog(*F);
        // Set before any comm thread runs; the rows arm what they need.
        F->J.Hook = [this](const Ev& e) { OnEvent(e); };
    }
    void TearDown() override {
        // A fleet that could not be made (no test port) failed SetUp: nothing to end.
        if (!Dog) return;
        Dog->Step("stopping the traffic");
        Stop = true;
        for (auto& t : Traffic) t.join();
        Dog->Step("destroying the controllers");
        // The other controller's handlers reach this one: it goes first.
        Other.reset();
        F.reset();
        Dog.reset();
    }

    // Every event of F's controller, on whatever thread raised it.
    virtual void OnEvent(const Ev&) {}

    // Channels 1..kLive on, channel 1's first object online, then traffic on
    // each channel until the row ends.
    void GoLive() {
        Dog->Step("switching on");
        for (std::uint8_t id = 1; id <= kLive; ++id) {
            ASSERT_TRUE(F->AddChannel(id));
            F->SetActive(id, true);
            ASSERT_TRUE(F->Active(id)) << "channel " << int(id);
        }
        BringOnline(*F, 1, A[0]);
        for (std::uint8_t id = 1; id <= kLive; ++id) StartTraffic(*F, id);
    }
    // Traffic for account on channel id of fleet f until the object is
    // reported online once more.
    void BringOnline(Fleet& f, std::uint8_t id, std::uint16_t account) {
        const auto before = CountOf(f, "OC", id, account);
        int n = 0;
        ASSERT_TRUE(RepeatUntil([&] {
            f.Send(id, account, n++);
            return CountOf(f, "OC", id, account) > before;
        })) << "object "
            << account << " of channel " << int(id) << " never came online\n"
            << f.J.Tail();
    }
    // A thread that sends for channel id of fleet f (both objects by turns)
    // until the row ends, whether the channel listens or not.
    void StartTraffic(Fleet& f, std::uint8_t id) {
        Traffic.emplace_back([this, &f, id] {
            for (int n = 0; !Stop; ++n) {
                f.Send(id, A[static_cast<std::size_t>(n / 2 % 2)], n);
                Rounds.Add();
            }
        });
    }
    // Waits for a round of traffic on every thread.
    void AwaitTraffic() { ASSERT_TRUE(Rounds.WaitAtLeast(Rounds.Value() + static_cast<long>(Traffic.size()))); }

    static std::size_t CountOf(const Fleet& f, const char* kind, std::uint8_t id, std::uint32_t key) {
        std::size_t n = 0;
        for (const Ev& e : f.J.Events()) n += e.Kind == kind && e.Ch == id && e.Key == key;
        return n;
    }
    // Traffic events heard on channel id.
    std::size_t Heard(std::uint8_t id) const {
        std::size_t n = 0;
        for (const Ev& e : F->J.Events()) n += (e.Kind == "RAW" || e.Kind == "MSG") && e.Ch == id;
        return n;
    }
    std::size_t OfflineReports() const {
        std::size_t n = 0;
        for (const Ev& e : F->J.Events()) n += e.Offline();
        return n;
    }

    // Every channel off, then the reports balance, every port is free and
    // the lock keeps nothing removed.
    void ExpectAllOffAndSound(const std::string& when) {
        Dog->Step("switching everything off");
        for (std::uint8_t id = 1; id <= kMaxChannels; ++id) F->SetActive(id, false);
        for (std::uint8_t id = 1; id <= kMaxChannels; ++id) {
            if (F->Used(id)) {
                EXPECT_TRUE(F->PortFree(id)) << "the port of channel " << int(id) << " is held, " << when;
            }
            for (const auto& what : F->OnlineIn(id))
                ADD_FAILURE() << "channel " << int(id) << " is off, " << what << " is online, " << when;
        }
        F->J.ExpectBalanced(F->Name() + ", " + when);
        Handler.Expect(F->Name() + ", " + when);
        EXPECT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock()) << " removed channels are still kept, " << when;
    }

    std::unique_ptr<Fleet> F;
    // A second controller of the same family, for the rows that need one.
    std::unique_ptr<Fleet> Other;
    std::vector<std::uint16_t> A;
    std::unique_ptr<Watchdog> Dog;
    Faults Handler;
    std::atomic<bool> Stop{false};
    Counter Rounds;
    std::vector<std::thread> Traffic;
};

// ---- a load into the live controller ---------------------------------------------

class LoadIntoALiveController : public LiveController {
protected:
    // The load, on whatever thread: the reports it raises come on that
    // thread (it holds the receiver lock all along), and once it has
    // returned the controller is checked from there.
    void DoLoad() {
        FLoading = std::this_thread::get_id();
        try {
            F->LoadTree(FTree);
        } catch (const EQoError& e) {
            Handler.Add(std::string("the load failed: ") + e.what());
        }
        FLoading = std::thread::id{};
        CheckLoaded();
        FLoads.Add();
    }
    // Right after the load returned, on the thread that made it.
    void CheckLoaded() {
        Hold hold(F->Lock());
        if (F->ChannelCount() != kLive)
            Handler.Add("after the load there are " + std::to_string(F->ChannelCount()) + " channels");
        for (std::uint8_t id = 1; id <= kLive; ++id) {
            if (!F->HasChannel(id)) Handler.Add("loaded channel " + std::to_string(id) + " is missing");
            else if (F->Active(id)) Handler.Add("loaded channel " + std::to_string(id) + " is on");
        }
        if (F->HasChannel(kAdded)) Handler.Add("the channel a handler added during the load's reports is still there");
        for (const std::uint8_t id : {std::uint8_t{1}, std::uint8_t{2}, kLive, kAdded})
            if (F->Used(id) && !F->PortFree(id))
                Handler.Add("the port of old channel " + std::to_string(id) + " is held once the load returned");
    }

    void OnEvent(const Ev& e) override {
        if (e.Offline() && FLoading.load() == std::this_thread::get_id()) {
            // One of the load's reports: the channel left the list before.
            ++FReports;
            if (F->HasChannel(e.Ch))
                Handler.Add("channel " + std::to_string(e.Ch) + " is found while the load reports it (" + e.Text() +
                            ")");
            (void)F->ChannelCount();
            for (std::uint8_t id = 1; id <= kLive; ++id) (void)F->HasChannel(id);
            if (!FAdded.exchange(true) && F->AddChannel(kAdded)) F->SetActive(kAdded, true);
            return;
        }
        if (GetParam().Who == Loader::OwnHandler && FArmed && IsTraffic(e, 1) && !FActed.exchange(true)) DoLoad();
    }
    static bool IsTraffic(const Ev& e, std::uint8_t id) { return (e.Kind == "RAW" || e.Kind == "MSG") && e.Ch == id; }

    std::vector<std::uint8_t> FTree;
    std::atomic<std::thread::id> FLoading{};
    std::atomic<bool> FArmed{false}, FActed{false}, FAdded{false};
    std::atomic<int> FReports{0};
    Counter FLoads;
};

TEST_P(LoadIntoALiveController, EveryChannelLeavesOnceAndTheLoadedOnesComeInOff) {
    const Loader who = GetParam().Who;
    if (who == Loader::OtherController) {
        // Its channel 1 on with traffic; the first piece of traffic heard
        // once armed makes the load, on that channel's comm thread.
        Other = ThreadedFamilies()[GetParam().Family].Make();
        Other->J.Hook = [this](const Ev& e) {
            if (FArmed && IsTraffic(e, 1) && !FActed.exchange(true)) DoLoad();
        };
        ASSERT_TRUE(Other->AddChannel(1));
        Other->SetActive(1, true);
        ASSERT_TRUE(Other->Active(1));
    }
    ASSERT_NO_FATAL_FAILURE(GoLive());
    if (Other) StartTraffic(*Other, 1);
    AwaitTraffic();
    FTree = F->SaveTree();

    Dog->Step("the load");
    if (who == Loader::Host) DoLoad();
    else FArmed = true;
    ASSERT_TRUE(FLoads.WaitAtLeast(1)) << "the load was never made\n" << F->J.Tail();
    EXPECT_GT(FReports.load(), 0) << "the load raised no offline report\n" << F->J.Tail();
    EXPECT_EQ(F->J.CountOf("BD", 1) + F->J.CountOf("BT", 1), 1u) << "the base station's loss\n" << F->J.Tail();
    F->J.ExpectBalanced(F->Name() + ", after the load");
    Handler.Expect(F->Name() + ", the load");

    Dog->Step("switching a loaded channel on");
    F->SetActive(1, true);
    ASSERT_TRUE(F->Active(1)) << "the loaded channel does not switch on";
    EXPECT_TRUE(F->J.WaitUntil([&] { return F->ObjectOnline(1, A[0]); }))
        << "the loaded channel's object never came online\n"
        << F->J.Tail();
    ExpectAllOffAndSound("after the loaded channel was switched off");
}

INSTANTIATE_TEST_SUITE_P(Rx, LoadIntoALiveController, ::testing::ValuesIn(LoadRows()), RowName);

// ---- a stream that fails to load --------------------------------------------------

// The saved tree cut short: the load throws, from the host's thread and
// from a handler of channel 2; every channel is still there and on, nothing
// was reported offline, and the traffic is still heard on each.
class AFailedLoad : public LiveController {
protected:
    void OnEvent(const Ev& e) override {
        if (!FArmed || (e.Kind != "RAW" && e.Kind != "MSG") || e.Ch != 2 || FActed.exchange(true)) return;
        try {
            F->LoadTree(FBad);
            Handler.Add("a handler's load of a stream cut short did not fail");
        } catch (const EQoError&) {}
        FLoads.Add();
    }
    // As before: the channels, what was online, no offline report since,
    // traffic heard on every channel once more.
    void ExpectAsBefore(const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(F->ChannelCount(), kLive);
        for (std::uint8_t id = 1; id <= kLive; ++id) EXPECT_TRUE(F->Active(id)) << "channel " << int(id);
        const auto now = F->OnlineIn(1);
        for (const auto& what : FOnline)
            EXPECT_NE(std::find(now.begin(), now.end(), what), now.end()) << what << " is no longer online";
        EXPECT_EQ(OfflineReports(), FOffline) << "offline reports came\n" << F->J.Tail();
        for (std::uint8_t id = 1; id <= kLive; ++id) {
            const std::size_t heard = Heard(id);
            EXPECT_TRUE(F->J.WaitUntil([&] { return Heard(id) > heard; })) << "channel " << int(id) << " hears nothing";
        }
    }

    std::vector<std::uint8_t> FBad;
    std::vector<std::string> FOnline;
    std::size_t FOffline = 0;
    std::atomic<bool> FArmed{false}, FActed{false};
    Counter FLoads;
};

TEST_P(AFailedLoad, LeavesTheListAndTheLiveChannelsAsTheyWere) {
    ASSERT_NO_FATAL_FAILURE(GoLive());
    AwaitTraffic();
    FBad = F->SaveTree();
    ASSERT_GT(FBad.size(), 3u);
    FBad.resize(FBad.size() - 3);
    FOnline = F->OnlineIn(1);
    ASSERT_FALSE(FOnline.empty());
    FOffline = OfflineReports();

    Dog->Step("the host's load");
    EXPECT_THROW(F->LoadTree(FBad), EQoError);
    ExpectAsBefore("after the host's load");
    Dog->Step("a handler's load");
    FArmed = true;
    ASSERT_TRUE(FLoads.WaitAtLeast(1)) << "no handler made the load";
    ExpectAsBefore("after a handler's load");
    ExpectAllOffAndSound("at the end");
}

INSTANTIATE_TEST_SUITE_P(Rx, AFailedLoad, ::testing::ValuesIn(EveryFamily()), FamilyName);

// ---- the controller's end while the handlers act ------------------------------------

// Channels 1..4 on with traffic; the handlers on the comm threads remove
// objects of channels 2..4 and add them back, switch those channels off,
// remove their own channel (not channel 1, whose object stays online) and
// look channels up, while the host destroys the controller. The handlers
// of the end's reports find no channel that reports, a load into the
// controller fails and an add is refused. Once the end has returned every
// port is free and the reports balance.
class ControllerEnd : public LiveController {
protected:
    static constexpr std::uint8_t kChannels = 4;

    void OnEvent(const Ev& e) override {
        if (FEnding && e.Offline() && std::this_thread::get_id() == FHost) {
            ++FReports;
            if (F->HasChannel(e.Ch))
                Handler.Add("channel " + std::to_string(e.Ch) + " is found while the end reports it");
            (void)F->ChannelCount();
            try {
                F->LoadTree(FTree);
                Handler.Add("a load during the controller's end did not fail");
            } catch (const EQoError&) {}
            if (F->AddChannel(kAdded)) Handler.Add("an add during the controller's end was taken");
            return;
        }
        static thread_local int depth = 0;
        if (depth > 0 || e.Ch < 1 || e.Ch > kChannels) return;
        ++depth;
        const int r = Roll(100);
        const auto other = static_cast<std::uint8_t>(2 + Roll(kChannels - 1));
        const std::uint16_t account = A[static_cast<std::size_t>(Roll(2))];
        if (r < 2 && e.Ch != 1) F->RemoveChannel(e.Ch);
        else if (r < 10) F->RemoveObject(other, account);
        else if (r < 18) F->AddObject(other, account);
        else if (r < 21) F->SetActive(other, false);
        else if (r < 30) (void)F->HasChannel(other), (void)F->ChannelCount();
        --depth;
    }
    int Roll(int n) {
        std::lock_guard guard(FRandomMutex);
        return static_cast<int>(FRandom() % static_cast<unsigned>(n));
    }

    std::vector<std::uint8_t> FTree;
    std::thread::id FHost = std::this_thread::get_id();
    std::atomic<bool> FEnding{false};
    std::atomic<int> FReports{0};
    std::mutex FRandomMutex;
    std::mt19937 FRandom{20261};
};

TEST_P(ControllerEnd, WhileTheHandlersActOnTheCommThreads) {
    Dog->Step("switching on");
    for (std::uint8_t id = 1; id <= kChannels; ++id) {
        ASSERT_TRUE(F->AddChannel(id));
        F->SetActive(id, true);
    }
    BringOnline(*F, 1, A[0]);
    FTree = F->SaveTree();
    for (std::uint8_t id = 1; id <= kChannels; ++id) StartTraffic(*F, id);
    Dog->Step("the handlers act");
    for (int round = 0; round < 20; ++round) AwaitTraffic();

    Dog->Step("the controller's end");
    FEnding = true;
    F->DestroyController();
    FEnding = false;
    EXPECT_GT(FReports.load(), 0) << "the end raised no offline report\n" << F->J.Tail();
    for (std::uint8_t id = 1; id <= kChannels; ++id)
        EXPECT_TRUE(F->PortFree(id)) << "the port of channel " << int(id) << " is held once the end returned";
    if (F->Used(kAdded)) {
        EXPECT_TRUE(F->PortFree(kAdded));
    }
    F->J.ExpectBalanced(F->Name() + ", after the controller's end");
    Handler.Expect(F->Name());
    EXPECT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock()) << " removed channels are still kept";
}

INSTANTIATE_TEST_SUITE_P(Rx, ControllerEnd, ::testing::ValuesIn(EveryFamily()), FamilyName);

// ---- a change of kind beside live channels -----------------------------------------

// Channel 5, inactive, moves from its link kind to the other one and back,
// forty times from the host's thread and at random from the handlers of the
// live channels' traffic, while those handlers also remove and add objects
// of the live channels and look channel 5 up: every look under the lock
// finds channel 5 there, off, with its two objects. A change of an active
// channel is refused and leaves it as it was. At the end channel 5, back
// home, switches on and hears its object.
class KindChange : public LiveController {
protected:
    static constexpr std::uint8_t kMoved = 5;

    void OnEvent(const Ev& e) override {
        static thread_local int depth = 0;
        if (!FChanging || depth > 0 || (e.Kind != "RAW" && e.Kind != "MSG") || e.Ch < 1 || e.Ch > kLive) return;
        ++depth;
        {
            Hold hold(F->Lock());
            if (!F->HasChannel(kMoved)) Handler.Add("channel 5 is missing while its kind changes");
            else if (F->Active(kMoved)) Handler.Add("channel 5 is on while its kind changes");
            else if (F->ObjectCount(kMoved) != 2)
                Handler.Add("channel 5 has " + std::to_string(F->ObjectCount(kMoved)) + " objects");
        }
        const int r = Roll(100);
        const auto other = static_cast<std::uint8_t>(2 + Roll(kLive - 1));
        if (r < 15) {
            if (!F->ChangeKind(kMoved, Roll(2) == 0)) Handler.Add("a handler's change of kind was refused");
        } else if (r < 22) {
            F->RemoveObject(other, A[1]);
        } else if (r < 30) {
            F->AddObject(other, A[1]);
        } else {
            (void)F->ChannelCount();
        }
        --depth;
    }
    int Roll(int n) {
        std::lock_guard guard(FRandomMutex);
        return static_cast<int>(FRandom() % static_cast<unsigned>(n));
    }

    std::atomic<bool> FChanging{false};
    std::mutex FRandomMutex;
    std::mt19937 FRandom{20262};
};

TEST_P(KindChange, OfAnInactiveChannelBesideLiveOnes) {
    ASSERT_TRUE(F->HasKinds());
    ASSERT_NO_FATAL_FAILURE(GoLive());
    ASSERT_TRUE(F->AddChannel(kMoved));
    StartTraffic(*F, kMoved);

    Dog->Step("an active channel");
    EXPECT_FALSE(F->ChangeKind(1, false)) << "the change of an active channel was taken";
    EXPECT_TRUE(F->Active(1));
    EXPECT_TRUE(F->ObjectOnline(1, A[0]));

    FChanging = true;
    for (int k = 0; k < 40; ++k) {
        Dog->Step("change " + std::to_string(k));
        EXPECT_TRUE(F->ChangeKind(kMoved, k % 2 == 1)) << "change " << k;
        {
            Hold hold(F->Lock());
            EXPECT_TRUE(F->HasChannel(kMoved));
            EXPECT_FALSE(F->Active(kMoved));
            EXPECT_EQ(F->ObjectCount(kMoved), 2);
        }
        AwaitTraffic();
    }
    FChanging = false;
    Dog->Step("channel 5 back home, switched on");
    ASSERT_TRUE(F->ChangeKind(kMoved, true));
    F->SetActive(kMoved, true);
    ASSERT_TRUE(F->Active(kMoved));
    EXPECT_TRUE(F->J.WaitUntil([&] { return F->ObjectOnline(kMoved, A[0]); }))
        << "channel 5's object never came online\n"
        << F->J.Tail();
    ExpectAllOffAndSound("at the end");
}

INSTANTIATE_TEST_SUITE_P(Rx, KindChange, ::testing::ValuesIn(KindRows()), FamilyName);

}  // namespace
