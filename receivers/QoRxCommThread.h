#pragma once
// The comm thread of a receiver channel that reads a line, and the slot that
// owns it from activation to deactivation (counted by the receiver lock as a
// use of its channel while it runs).
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/QoObject.h"
#include "platform/StopToken.h"
#include "platform/Thread.h"
#include "receivers/QoRxHost.h"

// ---- comm thread -----------------------------------------------------------
// The worker that reads a channel's line. It knows its own thread, since a
// handler it raises may deactivate its channel, and it carries the stop
// token that every wait of its loop polls beside the line.

class TRxCommThread : public qor::platform::Thread {
public:
    // Asks the thread to end and cuts its waits short. Any thread, the comm
    // thread itself included (it then ends when the current call returns).
    void Stop() {
        Terminate();
        FStop.Signal();
    }
    // The caller runs on this thread (a handler the thread raised).
    bool IsCurrentThread() const { return FThreadID.load() == std::this_thread::get_id(); }
    qor::platform::StopToken& StopToken() { return FStop; }

protected:
    // The thread's loop; it ends at the stop.
    virtual void Loop() = 0;

private:
    void Execute() final {
        FThreadID = std::this_thread::get_id();
        // Its waits for the receiver lock end at its stop.
        TRxLock::SetThreadStop(&FStop, FChannel);
        // Ended, and told, however the loop ends: what remains of the
        // thread touches nothing of its channel, which may go from now on
        // (the last thing the thread does with it).
        struct TEnd {
            TRxCommThread& Thread;
            ~TEnd() {
                TRxLock::SetThreadStop(nullptr);
                Thread.FEnded = true;
                if (Thread.FKeeper != nullptr) Thread.FKeeper->EndUse(Thread.FChannel, true);
            }
        } end{*this};
        Loop();
    }

public:
    // The loop has returned (the thread itself may take a moment more).
    bool Ended() const { return FEnded.load(); }

private:
    friend class TRxCommThreadSlot;
    qor::platform::StopToken FStop;
    std::atomic<std::thread::id> FThreadID{};
    std::atomic<bool> FEnded{false};
    // The lock that counts the thread as a use of its channel, from its
    // start to the end of its loop (set by the slot before the start).
    TRxLock* FKeeper = nullptr;
    const TQoObject* FChannel = nullptr;
};

// Owns a channel's comm thread from activation to deactivation. A stop asked
// on the thread itself (a handler that deactivates its own channel) only
// signals it: the thread ends when the handler returns and is joined by the
// next Stop, never by itself. A stop wakes the thread's wait for its
// channel's lock (Wake), so a caller that holds the lock may join it. The
// slot's own lock only guards the pointer.
class TRxCommThreadSlot {
public:
    // Wake: the lock whose waits a stop cuts short, which also counts the
    // running thread as a use of Channel (its owner) while it runs.
    explicit TRxCommThreadSlot(TRxLock* Wake = nullptr, const TQoObject* Channel = nullptr)
        : FWake(Wake), FChannel(Channel) {}
    TRxCommThreadSlot(const TRxCommThreadSlot&) = delete;
    TRxCommThreadSlot& operator=(const TRxCommThreadSlot&) = delete;
    // Stops and joins a thread still there (a last resort: owners stop it
    // before the objects its loop uses go).
    ~TRxCommThreadSlot() { Stop(); }

    // Starts Thread and keeps it. False, with the thread freed, when its stop
    // token could not be made, the thread could not start, or a thread is
    // still kept.
    bool Start(std::unique_ptr<TRxCommThread> Thread);
    // Stops the kept thread. Off that thread: joins and frees it, true (also
    // when there is none). On it: only the stop, false.
    bool Stop();
    // A thread is kept (running, or stopped from itself and not yet joined).
    bool Kept() const;
    // A kept thread's loop has not ended yet.
    bool Running() const;
    // The caller runs on the kept thread.
    bool OnThread() const;

private:
    TRxLock* FWake;
    const TQoObject* FChannel;
    mutable std::mutex FLock;
    std::unique_ptr<TRxCommThread> FThread;
};
