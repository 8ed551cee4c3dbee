#pragma once
// An owned worker thread: started by its owner, asked to stop with
// Terminate(), joined with WaitFor() before the owner lets it go. Pauses
// inside Execute go through Sleep(), which a Terminate() cuts short.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace qor::platform {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Stops and joins as a last resort; owners call Terminate() and WaitFor()
    // before destroying the derived object, since Execute() may still run.
    virtual ~Thread();

    // The name the thread carries while it runs, as a debugger and
    // /proc/<pid>/task show it (its first 15 characters); set before Start.
    void SetName(std::string name) { FName = std::move(name); }
    void Start();
    // Asks Execute() to end; wakes a Sleep() in progress.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // Joins the thread (nothing when not started or already joined; never
    // from the thread itself).
    void WaitFor();
    bool Running() const { return FRunning.load(); }

protected:
    virtual void Execute() = 0;
    // Waits milliseconds; returns false at once when asked to terminate.
    bool Sleep(unsigned milliseconds);

private:
    std::string FName;
    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FRunning{false};
    std::mutex FWaitLock;
    std::condition_variable FWake;
};

// Names the calling thread (its first 15 characters; the system keeps no more).
void NameThisThread(const std::string& name);

}  // namespace qor::platform
