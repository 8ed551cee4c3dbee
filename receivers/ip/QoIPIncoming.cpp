#include "receivers/ip/QoIPIncoming.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Clock.h"

namespace {

constexpr double kMillisPerDay = 86400000.0;

double NowToTheMillisecond() { return std::floor(qor::platform::Now() * kMillisPerDay) / kMillisPerDay; }

// Waits run on the steady clock itself: a deadline must pass even while a
// test holds the clock seam still.
std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TIncomingObjectMsg::TIncomingObjectMsg(std::uint16_t AAddress, std::string ACmd, std::string AParams)
    : FAddress(AAddress), FDate(NowToTheMillisecond()), FCmd(std::move(ACmd)), FParams(std::move(AParams)) {}

std::uint64_t TIncomingMsgList::Add(std::uint16_t address, std::string cmd, std::string params) {
    TIncomingObjectMsg msg(address, std::move(cmd), std::move(params));
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(FLock);
        if (FItems.size() >= kCapacity) FItems.pop_front();
        msg.FSeq = seq = ++FLastSeq;
        FItems.push_back(std::move(msg));
    }
    FChanged.notify_all();
    return seq;
}

std::uint64_t TIncomingMsgList::LastSeq() const {
    std::lock_guard lock(FLock);
    return FLastSeq;
}

std::size_t TIncomingMsgList::Count() const {
    std::lock_guard lock(FLock);
    return FItems.size();
}

std::vector<TIncomingObjectMsg> TIncomingMsgList::Snapshot() const {
    std::lock_guard lock(FLock);
    return {FItems.begin(), FItems.end()};
}

TIPVerdict TIncomingMsgList::Scan(std::uint64_t afterSeq, std::uint16_t address, std::string_view cmd,
                                  const std::function<TIPVerdict(const TIncomingObjectMsg&)>& judge) const {
    std::lock_guard lock(FLock);
    for (auto it = FItems.rbegin(); it != FItems.rend() && it->Seq() > afterSeq; ++it) {
        if (it->Address() != address || it->Cmd() != cmd) continue;
        const TIPVerdict verdict = judge(*it);
        if (verdict != TIPVerdict::NoMatch) return verdict;
    }
    return TIPVerdict::NoMatch;
}

void TIncomingMsgList::WaitNewer(std::uint64_t seq, std::int64_t timeoutMicros,
                                 const std::function<bool()>& stopped) const {
    const std::int64_t deadlineMicros = SteadyMicros() + timeoutMicros;
    std::unique_lock lock(FLock);
    while (FLastSeq <= seq && !(stopped && stopped())) {
        const std::int64_t left = deadlineMicros - SteadyMicros();
        if (left <= 0) return;
        FChanged.wait_for(lock, std::chrono::microseconds(left));
    }
}

void TIncomingMsgList::Wake() {
    // Under the lock, so a waiter between its check and its sleep is not missed.
    std::lock_guard lock(FLock);
    FChanged.notify_all();
}

bool WaitIPAnswer(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address, const TIPExpect& expect,
                  TIPAnswer& answer, const TIPWaitSettings& settings, const std::function<bool(int)>& pump,
                  const std::function<bool()>& stopped) {
    const std::string_view cmd = IPAwaitedCommand(expect.Request, expect.Mode);
    if (cmd.empty()) return false;
    const std::int64_t period = std::int64_t{std::max(1u, settings.PeriodMs)} * 1000;
    const std::int64_t deadline = SteadyMicros() + period * settings.Polls;
    for (;;) {
        const std::uint64_t seen = list.LastSeq();
        TIPAnswer found = answer;
        const TIPVerdict verdict = list.Scan(afterSeq, address, cmd, [&](const TIncomingObjectMsg& msg) {
            return MatchIPAnswer(expect, msg.Params(), found);
        });
        if (verdict == TIPVerdict::Match) {
            answer = found;
            return true;
        }
        if (verdict == TIPVerdict::Fail) {
            // A status answer of the wrong length leaves the record cleared.
            if (expect.Request == TIPRequest::ReadStatus) answer.Status = TQoStatusData{};
            return false;
        }
        if (stopped && stopped()) return false;
        const std::int64_t left = deadline - SteadyMicros();
        if (left <= 0) return false;
        const std::int64_t slice = std::min(left, period);
        if (pump && pump(static_cast<int>((slice + 999) / 1000))) continue;
        list.WaitNewer(seen, pump ? slice : left, stopped);
    }
}
