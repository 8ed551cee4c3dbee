#include "receivers/ip/QoIPWorkers.h"

#include <algorithm>

TIPWorkerPool::TIPWorkerPool(std::size_t maxThreads) : FMaxThreads(std::max<std::size_t>(1, maxThreads)) {}

TIPWorkerPool::~TIPWorkerPool() { Stop(); }

bool TIPWorkerPool::Post(std::function<void()> job) {
    {
        std::lock_guard lock(FLock);
        if (FStopping) return false;
        FJobs.push_back(std::move(job));
        // Every free thread is already promised to a queued job: start one more.
        if (FIdle < FJobs.size() && FThreads.size() < FMaxThreads) {
            ++FIdle;
            FThreads.emplace_back([this] { Run(); });
        }
    }
    FWork.notify_one();
    return true;
}

void TIPWorkerPool::Stop() {
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(FLock);
        FStopping = true;
        dropped.swap(FJobs);
        threads.swap(FThreads);
    }
    FWork.notify_all();
    for (auto& t : threads) t.join();
    // The jobs never started go here, outside the lock: what they hold may
    // take locks of its own as it goes.
    dropped.clear();
}

std::size_t TIPWorkerPool::Threads() const {
    std::lock_guard lock(FLock);
    return FThreads.size();
}

std::size_t TIPWorkerPool::Pending() const {
    std::lock_guard lock(FLock);
    return FJobs.size() + FRunning;
}

void TIPWorkerPool::Run() {
    std::unique_lock lock(FLock);
    for (;;) {
        FWork.wait(lock, [this] { return FStopping || !FJobs.empty(); });
        if (FStopping) break;
        std::function<void()> job = std::move(FJobs.front());
        FJobs.pop_front();
        --FIdle;
        ++FRunning;
        lock.unlock();
        try {
            job();
        } catch (...) {}
        job = nullptr;
        lock.lock();
        --FRunning;
        ++FIdle;
    }
    --FIdle;
}
