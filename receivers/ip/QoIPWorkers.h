#pragma once
// A bounded set of worker threads for the IP family's information reads.
//
// Jobs run in the order posted. A thread is started when a job is posted and
// no started thread is free, up to the limit; from then on the threads stay
// until the pool stops, so a storm of thousands of panels never holds more
// threads than the limit, and a quiet receiver holds only what it needed.
// Stop drops the jobs not yet started, waits for those running and joins
// every thread; the pool's owner stops it before anything a job touches goes.
// A job must not stop its own pool (a thread cannot join itself).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TIPWorkerPool {
public:
    explicit TIPWorkerPool(std::size_t maxThreads);
    ~TIPWorkerPool();
    TIPWorkerPool(const TIPWorkerPool&) = delete;
    TIPWorkerPool& operator=(const TIPWorkerPool&) = delete;

    // Queues the job; false once the pool is stopping. A job that throws
    // ends only itself.
    bool Post(std::function<void()> job);
    void Stop();

    std::size_t MaxThreads() const { return FMaxThreads; }
    // Threads started so far (never more than MaxThreads).
    std::size_t Threads() const;
    // Jobs queued or running.
    std::size_t Pending() const;

private:
    void Run();

    const std::size_t FMaxThreads;
    mutable std::mutex FLock;
    std::condition_variable FWork;
    std::deque<std::function<void()>> FJobs;
    std::vector<std::thread> FThreads;
    std::size_t FIdle = 0;
    std::size_t FRunning = 0;
    bool FStopping = false;
};
