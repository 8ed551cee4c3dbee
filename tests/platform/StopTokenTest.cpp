// The stop token and the wait on a descriptor that a stop cuts short.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "platform/StopToken.h"

using qor::platform::StopToken;
using qor::platform::WaitReadable;
using qor::platform::WaitResult;

TEST(StopToken, StaysSignalledUntilReset) {
    StopToken stop;
    ASSERT_TRUE(stop.Valid());
    EXPECT_FALSE(stop.Signalled());
    // A zero time only looks at the token: unsignalled, it returns false at once instead of
    // blocking.
    EXPECT_FALSE(stop.Wait(0));
    stop.Signal();
    // Signalling again before a Reset changes nothing: the token stays signalled, just as after
    // one call.
    stop.Signal();
    EXPECT_TRUE(stop.Signalled());
    // Every later wait ends at once, however often it is asked.
    EXPECT_TRUE(stop.Wait(-1));
    EXPECT_TRUE(stop.Wait(0));
    EXPECT_TRUE(stop.Signalled());
    stop.Reset();
    EXPECT_FALSE(stop.Signalled());
    // After Reset even a timed wait runs out and returns false, so no trace of the earlier signal
    // is left.
    EXPECT_FALSE(stop.Wait(1));
    stop.Reset();  // resetting twice is harmless
    EXPECT_FALSE(stop.Signalled());
}

TEST(StopToken, SignalFromAnotherThreadEndsAnEndlessWait) {
    StopToken stop;
    bool woke = false;
    // The waiter may start before or after Signal; both orders must end with true, since the
    // signal stays until Reset.
    std::thread waiter([&] { woke = stop.Wait(-1); });
    stop.Signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

// A descriptor standing in for a port: an eventfd is readable while non-zero.
struct Readable {
    int Fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Readable() { ::close(Fd); }
    void Make() {
        // An eventfd write must be exactly eight bytes; adding one makes the counter non-zero, so
        // polling sees the descriptor readable.
        const std::uint64_t one = 1;
        ASSERT_EQ(::write(Fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
};

TEST(StopToken, WaitReadableOutcomes) {
    struct Case {
        const char* Name;
        bool Data;
        bool Stop;
        bool PassToken;
        WaitResult Expected;
    };
    const Case cases[] = {
        {"nothing: the time-out", false, false, true, WaitResult::TimedOut},
        {"data", true, false, true, WaitResult::Ready},
        {"stop", false, true, true, WaitResult::Stopped},
        {"stop wins over data", true, true, true, WaitResult::Stopped},
        {"no token: data", true, false, false, WaitResult::Ready},
        {"no token: nothing", false, false, false, WaitResult::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Readable port;
        StopToken stop;
        if (c.Data) port.Make();
        if (c.Stop) stop.Signal();
        // With a zero time each case is decided by what is ready at the call; a null token leaves
        // only data or the time-out.
        EXPECT_EQ(WaitReadable(port.Fd, c.PassToken ? &stop : nullptr, 0), c.Expected);
    }
    StopToken stop;
    // Minus one names no descriptor, so the wait must report Error rather than a time-out.
    EXPECT_EQ(WaitReadable(-1, &stop, 0), WaitResult::Error);
}

TEST(StopToken, WaitReadableEndsOnAStopWithoutATimeLimit) {
    Readable port;
    StopToken stop;
    WaitResult result = WaitResult::Error;
    // No data ever arrives and minus one sets no time limit, so only the stop can end this wait.
    std::thread waiter([&] { result = WaitReadable(port.Fd, &stop, -1); });
    stop.Signal();
    waiter.join();
    EXPECT_EQ(result, WaitResult::Stopped);
}
