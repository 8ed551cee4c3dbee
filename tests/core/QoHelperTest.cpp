/*
 * Checks the bit helpers at the edges of a byte, and the TExecuteThread routine runner. For the
 * bit helpers, positions 8 and above read as clear and leave the value unchanged when set. For
 * TExecuteThread, each constructor form runs its routine once on a thread other than the caller's.
 * Ending the owner waits for the routine to finish. An exception that escapes the routine is kept
 * in FatalException instead of ending the process.
 */
#include "core/QoHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

TEST(BitHelpers, TestAndSetAtTheEdges) {
    struct Case {
        std::uint8_t value;
        std::uint8_t bit;
        bool isSet;
    };
    // Positions 8, 31 and 255 lie past the byte, so even 0xFF reports them as clear.
    const Case cases[] = {{0x01, 0, true},  {0x80, 7, true},   {0x7F, 7, false},  {0xFE, 0, false},
                          {0xFF, 8, false}, {0xFF, 31, false}, {0xFF, 255, false}};
    for (const auto& c : cases) EXPECT_EQ(IsBitSet(c.value, c.bit), c.isSet) << int(c.value) << "/" << int(c.bit);

    struct SetCase {
        std::uint8_t before;
        std::uint8_t bit;
        bool flag;
        std::uint8_t after;
    };
    // {0x01, 0, true} shows that setting a bit already set changes nothing; {0x5A, 8, ...} and
    // {0x5A, 40, ...} show that a position past the byte leaves the value as it was.
    const SetCase sets[] = {{0x00, 0, true, 0x01},  {0x00, 7, true, 0x80},  {0xFF, 7, false, 0x7F},
                            {0x01, 0, true, 0x01},  {0x00, 3, false, 0x00}, {0x5A, 8, true, 0x5A},
                            {0x5A, 40, false, 0x5A}};
    for (const auto& c : sets) {
        std::uint8_t v = c.before;
        SetBit(v, c.bit, c.flag);
        EXPECT_EQ(v, c.after) << int(c.before) << "/" << int(c.bit);
    }
}

// Atomic because CountRun runs on the worker thread while the test thread reads the count.
std::atomic<int> gProcedureRuns{0};
void CountRun() { gProcedureRuns.fetch_add(1); }

TEST(ExecuteThread, RunsEachKindOfRoutineOnceOnItsOwnThread) {
    // Reset because the global outlives the test and could hold counts from an earlier run.
    gProcedureRuns = 0;
    { TExecuteThread thread(&CountRun); }
    // The braces above destroy the thread before this check, so the count can only be 1 if
    // destruction waited for CountRun.
    EXPECT_EQ(gProcedureRuns.load(), 1);

    std::thread::id ranOn;
    const auto self = std::this_thread::get_id();
    {
        TExecuteThread thread(TExecuteThread::TMethodProcedure([&] { ranOn = std::this_thread::get_id(); }));
        thread.WaitFor();
        EXPECT_TRUE(thread.Finished());
    }
    // ranOn is read only after the inner thread was waited for and destroyed.
    EXPECT_NE(ranOn, self);

    TExecuteThread* sender = nullptr;
    int calls = 0;
    // The notify-event form passes the TExecuteThread itself as the sender.
    TExecuteThread notified(TExecuteThread::TNotifyEvent([&](TExecuteThread* s) {
        sender = s;
        ++calls;
    }));
    notified.WaitFor();
    EXPECT_EQ(sender, &notified);
    EXPECT_EQ(calls, 1);
}

TEST(ExecuteThread, OwnerWaitsForTheRoutine) {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> done{false};
    auto thread = ExecuteMethod([&] {
        std::unique_lock lock(m);
        // The routine blocks until go is set, so the Finished check below cannot race with its
        // end.
        cv.wait(lock, [&] { return go; });
        done = true;
    });
    ASSERT_NE(thread, nullptr);
    EXPECT_FALSE(thread->Finished());
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    thread.reset();  // joins
    EXPECT_TRUE(done.load());
}

// The exception is thrown on the worker thread; the test process must survive it.
TEST(ExecuteThread, EscapingExceptionIsKeptNotFatal) {
    auto thread = ExecuteMethod([] { throw std::runtime_error("routine failed"); });
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
    ASSERT_TRUE(thread->FatalException() != nullptr);
    // FatalException holds a std::exception_ptr, so rethrowing gives back the original
    // runtime_error type.
    EXPECT_THROW(std::rethrow_exception(thread->FatalException()), std::runtime_error);
}

}  // namespace
