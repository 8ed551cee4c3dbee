/*
 * Each constructor stores its routine before Start launches the thread, which runs whichever
 * routine is set, keeps any escaping exception, then marks itself finished.
 */
#include "core/QoHelper.h"

#include <utility>

TExecuteThread::TExecuteThread(TMethodProcedure method) : FMethod(std::move(method)) { Start(); }

TExecuteThread::TExecuteThread(TNotifyEvent notify) : FNotify(std::move(notify)) { Start(); }

TExecuteThread::~TExecuteThread() { WaitFor(); }

void TExecuteThread::Start() {
    FThread = std::thread([this] { Execute(); });
}

void TExecuteThread::WaitFor() {
    // A call from the routine's own thread returns without waiting, since joining itself would
    // throw a deadlock error.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TExecuteThread::Execute() {
    try {
        if (FProcedure != nullptr) FProcedure();
        else if (FMethod) FMethod();
        else if (FNotify) FNotify(this);
    } catch (...) {
        FFatalException = std::current_exception();
    }
    FFinished.store(true, std::memory_order_release);
}

std::unique_ptr<TExecuteThread> ExecuteMethod(TExecuteThread::TMethodProcedure method) {
    return std::make_unique<TExecuteThread>(std::move(method));
}
