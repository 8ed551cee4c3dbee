/*
 * Runs a derived class's Execute on one owned std::thread; Terminate raises a flag under the wait
 * lock and wakes Sleep, and the destructor terminates and then joins.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <chrono>

namespace qor::platform {

Thread::~Thread() {
    Terminate();
    WaitFor();
}

void Thread::Start() {
    // A started thread that was not yet joined is not started twice; after WaitFor, Start runs
    // Execute again with the stop flag cleared.
    if (FThread.joinable()) return;
    FTerminated = false;
    FRunning = true;
    FThread = std::thread([this] {
        if (!FName.empty()) NameThisThread(FName);
        try {
            Execute();
        } catch (...) {
            // A worker never takes the program down; its owner sees it end.
        }
        FRunning = false;
    });
}

void Thread::Terminate() {
    {
        // Setting the flag under FWaitLock keeps a Sleep that sits between its predicate check and
        // its wait from missing the notify.
        std::lock_guard lock(FWaitLock);
        FTerminated = true;
    }
    FWake.notify_all();
}

void Thread::WaitFor() {
    // A thread cannot join itself, so a call from the worker returns at once.
    if (!FThread.joinable() || FThread.get_id() == std::this_thread::get_id()) return;
    FThread.join();
}

void NameThisThread(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool Thread::Sleep(unsigned milliseconds) {
    std::unique_lock lock(FWaitLock);
    FWake.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FTerminated.load(); });
    return !FTerminated.load();
}

}  // namespace qor::platform
