#include "receivers/nesk/QoNeskLink.h"

#include <algorithm>

#include "platform/Clock.h"

namespace {

// After a failed wait (a port that hung up), the thread rests this long
// before it looks again, so a dead line never spins.
constexpr int kErrorPauseMs = 50;

}  // namespace

// ---- comm thread -----------------------------------------------------------

TNeskCommThread::TNeskCommThread(TNeskLinkOwner* ownerChannel, qor::platform::SerialPort& port,
                                 unsigned activityIntervalMs)
    : FOwnerChannel(ownerChannel), FPort(port), FActivityInterval(activityIntervalMs) {}

TNeskCommThread::~TNeskCommThread() {
    Stop();
    WaitFor();
}

void TNeskCommThread::Stop() {
    Terminate();
    FStop.Signal();
}

void TNeskCommThread::WriteReply(const TNeskReply& reply, std::size_t size) {
    // 10 bits a byte at 2400 baud, and some room; a failed write is not retried.
    const int timeoutMs = 100 + static_cast<int>(size * 10 * 1000 / kNeskBaudRate);
    FPort.Write(reply.data(), size, timeoutMs);
}

void TNeskCommThread::Execute() {
    using qor::platform::WaitResult;
    TNeskRecordAssembler assembler;
    std::array<std::uint8_t, kNeskReadBuffer> buffer{};
    bool timerArmed = false;
    std::int64_t deadline = 0;  // monotonic microseconds

    while (!Terminated()) {
        int waitMs = -1;
        if (timerArmed) {
            const std::int64_t left = deadline - qor::platform::MonotonicMicros();
            if (left <= 0) {
                timerArmed = false;
                try {
                    FOwnerChannel->LinkActivityTimeout();
                } catch (...) {
                    // A host's handler that throws ends neither the expiry nor the thread.
                }
                continue;
            }
            waitMs = static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, 1000000));
        }

        const WaitResult wait = FPort.WaitInput(FStop, waitMs);
        if (wait == WaitResult::Stopped || Terminated()) break;
        if (wait == WaitResult::TimedOut) continue;
        std::size_t got = 0;
        if (wait == WaitResult::Ready) {
            const std::size_t queued = std::clamp<std::size_t>(FPort.InputCount(), 1, buffer.size());
            got = FPort.Read(buffer.data(), queued, 0, 0);
        }
        if (got == 0) {
            // A line that hung up or a readiness without bytes: rest, keeping
            // the timer's deadline.
            int pause = kErrorPauseMs;
            if (timerArmed) {
                const std::int64_t left = (deadline - qor::platform::MonotonicMicros() + 999) / 1000;
                pause = static_cast<int>(std::clamp<std::int64_t>(left, 0, kErrorPauseMs));
            }
            if (FStop.Wait(pause)) break;
            continue;
        }

        for (std::size_t i = 0; i < got && !Terminated(); ++i) {
            if (assembler.Feed(buffer[i]) != TNeskRecordAssembler::Result::Record) continue;
            TNeskReply reply{};
            std::size_t size = 0;
            try {
                size = FOwnerChannel->LinkRecord(assembler.Record(), reply);
            } catch (...) {
                size = 0;
            }
            // The owner may have deactivated its channel from a handler: the
            // port is then closed and nothing more may touch it.
            if (size == 0 || Terminated()) continue;
            timerArmed = false;
            WriteReply(reply, std::min(size, reply.size()));
            timerArmed = true;
            deadline = qor::platform::MonotonicMicros() + static_cast<std::int64_t>(FActivityInterval) * 1000;
        }
    }
}
