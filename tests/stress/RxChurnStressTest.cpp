// Channel churn in a threaded family (Tarvo serial and UDP, TarvoFlex,
// Nesk, Sedra): each churning channel's handler removes its own channel
// (on its comm thread) as soon as its first object comes online, and the
// channel is added again with the same ID and switched on, hundreds of
// times in all, by the host outside the receiver lock, by the host holding
// it, or by the handler itself right after the removal. Channel 16 stays on
// beside them with traffic, its handlers looking the churning channels up.
//
// What churn leaves behind is bounded by what is live, not by the number
// of cycles: the process's descriptors, threads and address space (VmSize)
// measured after a warm-up of N cycles and again after several times N more
// grow by no more than a small fixed allowance (a channel kept for ever
// holds a descriptor and a thread's stack, 8 MB, so a leak shows as one
// descriptor and 8 MB a cycle). Both measures are taken at a quiet point:
// every churning channel gone and the lock keeping nothing removed. At the
// end the reports balance and every port is free.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/stress/RxFleetSupport.h"

using namespace rxfleet;

namespace {

// ---- the process's resources ------------------------------------------------------

struct Usage {
    long Fds = 0;
    long Threads = 0;
    long VmKb = 0;
};

std::ostream& operator<<(std::ostream& out, const Usage& u) {
    return out << u.Fds << " descriptors, " << u.Threads << " threads, VmSize " << u.VmKb << " kB";
}

// The descriptors in /proc/self/fd (the listing's own included, the same
// every time) and Threads and VmSize of /proc/self/status.
Usage MeasureUsage() {
    Usage u;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++u.Fds;
        ::closedir(dir);
    }
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") status >> u.Threads;
        else if (key == "VmSize:") status >> u.VmKb;
        status.ignore(1 << 16, '\n');
    }
    return u;
}

// The growth a quiet process may show between two measures, whatever the
// number of cycles between them. The allocator reserves 64 MB of address
// space for each arena it adds when more threads allocate at once than
// before; one or two may still come after the warm-up.
constexpr long kFdAllowance = 4;
constexpr long kThreadAllowance = 2;
constexpr long kVmAllowanceKb = 192 * 1024;

// ---- the table ----------------------------------------------------------------------

// Who adds a churning channel again.
enum class Adder { HostOutsideTheLock, HostHoldingTheLock, ItsOwnHandler };

struct Row {
    std::size_t Family;  // index into ThreadedFamilies()
    Adder By;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    const std::string family = ThreadedFamilies()[info.param.Family].Name;
    switch (info.param.By) {
        case Adder::HostOutsideTheLock: return family + "_AddedByTheHostOutsideTheLock";
        case Adder::HostHoldingTheLock: return family + "_AddedByTheHostHoldingTheLock";
        case Adder::ItsOwnHandler: return family + "_AddedByItsOwnHandler";
    }
    return family;
}
void PrintTo(const Row& row, std::ostream* out) { *out << RowName({row, 0}); }

std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const Adder by : {Adder::HostOutsideTheLock, Adder::HostHoldingTheLock, Adder::ItsOwnHandler})
        for (std::size_t f = 0; f < ThreadedFamilies().size(); ++f) rows.push_back({f, by});
    return rows;
}
std::vector<Row> Rows(Adder by) {
    std::vector<Row> rows;
    for (std::size_t f = 0; f < ThreadedFamilies().size(); ++f) rows.push_back({f, by});
    return rows;
}
std::string FamilyName(const ::testing::TestParamInfo<Row>& info) { return ThreadedFamilies()[info.param.Family].Name; }

// Sedra's hub answers a call only after the modem's replies have each been
// waited out (about two seconds a cycle): its channels churn fifteen at a
// time, a warm-up of one round each and three rounds more; the others three
// at a time, forty cycles and four times forty more.
constexpr std::size_t kSedra = 4;

class Churn : public ::testing::TestWithParam<Row> {
protected:
    static constexpr std::uint8_t kSteady = kMaxChannels;

    void SetUp() override {
        const bool sedra = GetParam().Family == kSedra;
        FChurning = sedra ? 15 : 3;
        FWarmUp = sedra ? 15 : 40;
        FMore = sedra ? 3 : 4;
        FCpuAtStart = CpuTimes::Now();
        F = ThreadedFamilies()[GetParam().Family].Make();
        A = F->Accounts();
        Dog = RowWatchdog(*F);
        F->J.Hook = [this](const Ev& e) { OnEvent(e); };
    }
    void TearDown() override {
        // A fleet that could not be made (no test port) failed SetUp: nothing to end.
        if (!Dog) return;
        StopTraffic();
        Dog->Step("destroying the controller");
        F.reset();
        Dog.reset();
    }
    void StopTraffic() {
        Dog->Step("stopping the traffic");
        FStop = true;
        for (auto& t : FTraffic) t.join();
        FTraffic.clear();
    }
    // The traffic stopped and channel 16 removed: no channel is left, every
    // port is free, the lock keeps nothing and the reports balance.
    void ExpectAllGoneAndSound() {
        StopTraffic();
        F->RemoveChannel(kSteady);
        EXPECT_EQ(F->ChannelCount(), 0);
        for (std::uint8_t id = 1; id <= kMaxChannels; ++id)
            if (F->Used(id)) {
                EXPECT_TRUE(F->PortFree(id)) << "the port of channel " << int(id) << " is held";
            }
        EXPECT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock())
                                << " removed channels are still kept once the traffic stopped";
        F->J.ExpectBalanced(F->Name());
        Handler.Expect(F->Name());
    }

    bool Churning(std::uint8_t id) const { return id >= 1 && id <= FChurning; }

    // What a reader needs to name why the churn stopped: the count, each
    // churning channel and channel 16 as they are now (with their links and
    // stations), what the family adds, and the last events.
    std::string State() const {
        std::ostringstream out;
        out << FCycles.Value() << " cycles, " << std::max(0L, FAdditions.load()) << " additions still to make\n";
        for (std::uint8_t id = 1; id <= FChurning; ++id)
            out << "  " << F->Report(id) << " (" << F->J.CountOf("OC", id) << " cycles)\n";
        out << "  " << F->Report(kSteady) << "\n";
        if (const std::string summary = F->Summary(); !summary.empty()) out << "  " << summary << "\n";
        out << "  " << CpuTimes::Now().Since(FCpuAtStart) << "\n";
        out << "the last events:\n" << F->J.Tail(20);
        return out.str();
    }

    void OnEvent(const Ev& e) {
        if (e.Ch == kSteady) {
            // Looks the churning channels up, under the lock each time.
            if (e.Kind != "RAW" && e.Kind != "MSG") return;
            for (std::uint8_t id = 1; id <= FChurning; ++id) (void)F->Active(id), (void)F->ObjectCount(id);
            (void)F->ChannelCount();
            return;
        }
        if (e.Kind != "OC" || !Churning(e.Ch)) return;
        // On the churning channel's own comm thread.
        F->RemoveChannel(e.Ch);
        if (GetParam().By == Adder::ItsOwnHandler && TakeAddition()) {
            if (F->AddChannel(e.Ch)) F->SetActive(e.Ch, true);
            if (!F->Active(e.Ch))
                Handler.Add("channel " + std::to_string(e.Ch) + " added again by its handler is not on");
        }
        FCycles.Add();
    }

    // Channel 16 on, and one traffic thread for every channel, whether it is
    // there or not.
    void StartSteadyAndTraffic() {
        Dog->Step("switching on");
        ASSERT_TRUE(F->AddChannel(kSteady));
        F->SetActive(kSteady, true);
        ASSERT_TRUE(F->Active(kSteady));
        for (std::uint8_t id = 1; id <= FChurning; ++id) StartTraffic(id);
        StartTraffic(kSteady);
    }
    void StartTraffic(std::uint8_t id) {
        FTraffic.emplace_back([this, id] {
            for (int n = 0; !FStop; ++n) F->Send(id, A[static_cast<std::size_t>(n / 2 % 2)], n);
        });
    }

    // Adds channel id again and switches it on, as the row's host does.
    void AddOn(std::uint8_t id) {
        std::unique_lock hold(F->Lock(), std::defer_lock);
        if (GetParam().By == Adder::HostHoldingTheLock) hold.lock();
        if (F->AddChannel(id)) F->SetActive(id, true);
        // Under the lock: the channel has not removed itself yet, or is gone.
        Hold look(F->Lock());
        if (F->HasChannel(id) && !F->Active(id)) ADD_FAILURE() << "channel " << int(id) << " added again is not on";
    }
    bool AnyChurning() const {
        for (std::uint8_t id = 1; id <= FChurning; ++id)
            if (F->HasChannel(id)) return true;
        return false;
    }
    bool AnyMissing() const {
        for (std::uint8_t id = 1; id <= FChurning; ++id)
            if (!F->HasChannel(id)) return true;
        return false;
    }

    // One addition of the phase's number, taken by whoever adds; false once
    // they are all taken.
    bool TakeAddition() { return FAdditions.fetch_sub(1) > 0; }

    // `cycles` additions of the churning channels, each followed by the
    // channel's removal by its own handler: the host adds each channel once,
    // then the row's adder adds them again as they go.
    void RunCycles(long cycles) {
        FAdditions = cycles;
        const long goal = FCycles.Value() + cycles;
        for (std::uint8_t id = 1; id <= FChurning && TakeAddition(); ++id) AddOn(id);
        // The count is read once a turn, and that reading is both what is
        // compared with the goal and what a cycle must come after: the last
        // cycle may land at any moment (the handlers run on their own
        // threads), and a wait for one more than a later reading would wait
        // for a cycle nobody owes.
        for (long seen = FCycles.Value(); seen < goal; seen = FCycles.Value()) {
            Dog->Step("cycle " + std::to_string(seen) + " of " + std::to_string(goal));
            if (GetParam().By == Adder::ItsOwnHandler) {
                ASSERT_TRUE(FCycles.WaitAtLeast(seen + 1)) << "the churn stopped at " << State();
                continue;
            }
            ASSERT_TRUE(F->J.WaitUntil([&] { return FCycles.Value() >= goal || (FAdditions > 0 && AnyMissing()); }))
                << "the churn stopped at " << State();
            for (std::uint8_t id = 1; id <= FChurning && FAdditions > 0; ++id)
                if (!F->HasChannel(id) && TakeAddition()) AddOn(id);
        }
    }
    // Nobody adds any more; a churning channel still there removes itself
    // at its next object's connection; the lock lets the last of them go.
    void Quiesce() {
        Dog->Step("quiescing");
        FAdditions = 0;
        ASSERT_TRUE(F->J.WaitUntil([&] { return !AnyChurning(); })) << "a churning channel stays at " << State();
        // Nothing kept means nothing being freed either: the last of them may
        // have been in its destructor on another comm thread a moment ago.
        ASSERT_TRUE(KeptGone()) << TRxTestAccess::KeptCount(RxTreeLock()) << " removed channels are still kept";
    }
    std::size_t HeardSteady() const {
        std::size_t n = 0;
        for (const Ev& e : F->J.Events()) n += (e.Kind == "RAW" || e.Kind == "MSG") && e.Ch == kSteady;
        return n;
    }

    CpuTimes FCpuAtStart;
    std::unique_ptr<Fleet> F;
    std::vector<std::uint16_t> A;
    std::unique_ptr<Watchdog> Dog;
    Faults Handler;
    std::uint8_t FChurning = 3;
    long FWarmUp = 40;
    // The cycles after the warm-up, in warm-ups.
    long FMore = 4;
    // The additions still to be made in this phase.
    std::atomic<long> FAdditions{0};
    Counter FCycles;
    std::atomic<bool> FStop{false};
    std::vector<std::thread> FTraffic;
};

TEST_P(Churn, WhatItLeavesIsBoundedByWhatIsLive) {
    ASSERT_NO_FATAL_FAILURE(StartSteadyAndTraffic());

    ASSERT_NO_FATAL_FAILURE(RunCycles(FWarmUp));
    ASSERT_NO_FATAL_FAILURE(Quiesce());
    const Usage warm = MeasureUsage();
    const long warmCycles = FCycles.Value();
    ASSERT_NO_FATAL_FAILURE(RunCycles(FMore * FWarmUp));
    ASSERT_NO_FATAL_FAILURE(Quiesce());
    const Usage after = MeasureUsage();
    const long cycles = FCycles.Value() - warmCycles;
    RecordProperty("cycles", static_cast<int>(FCycles.Value()));
    const std::string figures = "after the warm-up of " + std::to_string(warmCycles) +
                                " cycles: " + ::testing::PrintToString(warm) + "; after " + std::to_string(cycles) +
                                " more: " + ::testing::PrintToString(after);
    EXPECT_LE(after.Fds - warm.Fds, kFdAllowance) << figures;
    EXPECT_LE(after.Threads - warm.Threads, kThreadAllowance) << figures;
    EXPECT_LE(after.VmKb - warm.VmKb, kVmAllowanceKb) << figures;

    ExpectAllGoneAndSound();
}

INSTANTIATE_TEST_SUITE_P(Rx, Churn, ::testing::ValuesIn(Rows()), RowName);

// ---- a switch-off under the lock beside the churn -------------------------------------

// Channels 1..3 leave from their own handlers and their handlers add them
// again, so a left channel is often waiting for its thread's end, to be
// freed at the next outermost release of the lock, often a comm thread's.
// Meanwhile the host, holding the receiver lock, switches channel 16 off
// (joining its comm thread) and on again, a hundred times, each time
// once channel 16 was heard again. The comm thread it joins may be freeing
// a left channel at that moment: nothing that freeing does may wait for
// the lock the host holds while it joins that thread.
class ChurnBesideTheHost : public Churn {};

TEST_P(ChurnBesideTheHost, ItSwitchesAChannelOffUnderTheLockWhileItsThreadFreesALeftChannel) {
    ASSERT_NO_FATAL_FAILURE(StartSteadyAndTraffic());
    FAdditions = 1L << 40;
    for (std::uint8_t id = 1; id <= FChurning; ++id) AddOn(id);
    for (int turn = 0; turn < 100; ++turn) {
        Dog->Step("turn " + std::to_string(turn));
        const std::size_t before = HeardSteady();
        ASSERT_TRUE(F->J.WaitUntil([&] { return HeardSteady() > before; })) << "channel 16 hears nothing\n"
                                                                            << F->J.Tail();
        Hold hold(F->Lock());
        F->SetActive(kSteady, false);
        F->SetActive(kSteady, true);
    }
    ASSERT_NO_FATAL_FAILURE(Quiesce());
    ExpectAllGoneAndSound();
}

// Not Sedra: each switch-on of channel 16 would wait for its hub's call.
std::vector<Row> QuickLinkRows() {
    std::vector<Row> rows = Rows(Adder::ItsOwnHandler);
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kSedra));
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Rx, ChurnBesideTheHost, ::testing::ValuesIn(QuickLinkRows()), FamilyName);

}  // namespace
