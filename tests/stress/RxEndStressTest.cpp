// A controller's end beside a host's reference to one of its channels, the
// channel on (its comm thread running) and another host thread waiting
// until nothing is kept: the end switches the channel off, ends its thread
// and returns without waiting for the reference, which keeps the channel
// until it is dropped. Made by a holder of the receiver lock while the
// reference's holder waits for that lock to drop it, the end returns too
// (it used to sleep until a drop that could never come).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "receivers/QoRxHost.h"
#include "receivers/tarvo/QoTarvoManager.h"
#include "tests/sim/TestPorts.h"
#include "tests/stress/RxFleetSupport.h"

namespace {

using namespace std::chrono_literals;

// Only ends a test that hangs.
constexpr int kCeilingMs = 30000;

enum class EndBy { TheHostWithoutTheLock, AHolderWhileTheDropperWaits };

class ControllersEnd : public ::testing::TestWithParam<EndBy> {};

TEST_P(ControllersEnd, DoesNotWaitForAHostsReference) {
    ASSERT_TRUE(RxTreeLock().WaitUntilNothingKept(kCeilingMs));
    rxfleet::Watchdog dog("a controller's end beside a host's reference", rxfleet::kRowCeiling);
    for (int round = 0; round < 100; ++round) {
        dog.Step("round " + std::to_string(round) + ": switching on");
        auto ctl = std::make_unique<TQoTarvoController>();
        auto* ch = dynamic_cast<TQoTarvoNetChannel*>(ctl->AddChannel(1, std::uint16_t{0}, 0, u""));
        ASSERT_NE(ch, nullptr);
        ch->SetBindAddress(qor::platform::kLoopbackIPv4);
        ASSERT_NE(qorsim::SwitchOnAtTestPort(*ch), 0);
        TRxRef<TQoTarvoNetChannel> ref;
        {
            std::lock_guard hold(RxTreeLock());
            ref = TRxRef(ch);
        }
        // Another host thread waits for nothing kept all the while.
        std::atomic<bool> waited{false};
        std::thread waiter([&] { waited = RxTreeLock().WaitUntilNothingKept(kCeilingMs); });
        dog.Step("round " + std::to_string(round) + ": the controller's end");
        if (GetParam() == EndBy::TheHostWithoutTheLock) {
            rxfleet::Counter ended;
            std::thread end([&] {
                ctl.reset();
                ended.Add();
            });
            // The drop comes only once the end has returned (or at the ceiling).
            EXPECT_TRUE(ended.WaitAtLeast(1)) << "the controller's end waited for a host's reference";
            EXPECT_EQ(ref.Get(), nullptr);
            EXPECT_FALSE(ref->Active());
            ref.Reset();
            end.join();
        } else {
            std::unique_lock hold(RxTreeLock());
            std::thread dropper([&] {
                std::lock_guard drop(RxTreeLock());
                ref.Reset();
            });
            ASSERT_TRUE(TRxTestAccess::WaitForWaiter(RxTreeLock(), kCeilingMs, dropper.get_id()));
            // A hang here is the watchdog's.
            ctl.reset();
            hold.unlock();
            dropper.join();
        }
        waiter.join();
        EXPECT_TRUE(waited.load()) << "nothing kept was never reached after the drop";
        EXPECT_EQ(TRxTestAccess::KeptCount(RxTreeLock()), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rx, ControllersEnd,
                         ::testing::Values(EndBy::TheHostWithoutTheLock, EndBy::AHolderWhileTheDropperWaits),
                         [](const auto& info) {
                             return std::string(info.param == EndBy::TheHostWithoutTheLock
                                                    ? "EndedByTheHostWithoutTheLock"
                                                    : "EndedByAHolderWhileTheDropperWaits");
                         });

}  // namespace
