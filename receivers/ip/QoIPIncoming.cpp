/*
 * Keeps the lines read from objects in a list ordered by sequence number and bounded by kCapacity.
 * It also holds answer slots, keyed by address, that wait for the line deciding a request.
 * Sequence numbers are reserved first and the lines are added later, possibly out of order. Each
 * added line is judged under the list lock by every slot for its address, and each slot keeps the
 * newest line that decides. WaitIPAnswer checks its slot's kept line, then pumps or sleeps on the
 * list's condition variables until a steady-clock deadline.
 */
#include "receivers/ip/QoIPIncoming.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include "platform/Clock.h"

namespace {

constexpr double kMillisPerDay = 86400000.0;

// Truncates Now(), counted in days, to a whole millisecond. For example, 0.5 days plus 0.4 ms
// becomes exactly 43200000 ms over 86400000.
double NowToTheMillisecond() { return std::floor(qor::platform::Now() * kMillisPerDay) / kMillisPerDay; }

// Waits run on the steady clock itself: a deadline must pass even while a
// test holds the clock seam still.
std::int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The date is taken when the message is built, not when it is queued.
TIncomingObjectMsg::TIncomingObjectMsg(std::uint16_t AAddress, std::string ACmd, std::string AParams)
    : FAddress(AAddress), FDate(NowToTheMillisecond()), FCmd(std::move(ACmd)), FParams(std::move(AParams)) {}

std::uint64_t TIncomingMsgList::Add(std::uint16_t address, std::string cmd, std::string params) {
    const std::uint64_t seq = Reserve(1);
    Add(address, std::move(cmd), std::move(params), seq);
    return seq;
}

// The seq may come from an earlier Reserve, so a line read first can arrive here after a later
// one.
void TIncomingMsgList::Add(std::uint16_t address, std::string cmd, std::string params, std::uint64_t seq) {
    TIncomingObjectMsg msg(address, std::move(cmd), std::move(params));
    msg.FSeq = seq;
    {
        std::lock_guard lock(FLock);
        const auto [from, to] = FSlots.equal_range(address);
        // Slots judge the line before it is queued. FKept holds its own copy, so a slot keeps its
        // line even after pop_front drops it.
        for (auto it = from; it != to; ++it) it->second->Judge(msg);
        // Nearly always the newest: its place is found from the back.
        auto at = FItems.end();
        while (at != FItems.begin() && std::prev(at)->Seq() > seq) --at;
        // The insertion keeps FItems in ascending Seq order, which Remove's binary search and the
        // slot constructor's backward scan depend on.
        FItems.insert(at, std::move(msg));
        if (FItems.size() > kCapacity) FItems.pop_front();
    }
    FChanged.notify_all();
}

// Returns the first of count new numbers. With FLastSeq 10 and count 3 it returns 11 and leaves
// FLastSeq at 13. A count of 0 reserves nothing.
std::uint64_t TIncomingMsgList::Reserve(std::size_t count) {
    std::lock_guard lock(FLock);
    const std::uint64_t first = FLastSeq + 1;
    FLastSeq += count;
    return first;
}

// A seq that is not held, including one already dropped for capacity, changes nothing.
void TIncomingMsgList::Remove(std::uint64_t seq) {
    std::lock_guard lock(FLock);
    const auto it = std::lower_bound(FItems.begin(), FItems.end(), seq,
                                     [](const TIncomingObjectMsg& m, std::uint64_t s) { return m.Seq() < s; });
    if (it != FItems.end() && it->Seq() == seq) FItems.erase(it);
}

// Asks whether any slot for the address would decide on such a line, without changing any slot's
// kept line.
bool TIncomingMsgList::Awaits(std::uint16_t address, const std::string& cmd, const std::string& params,
                              std::uint64_t seq) const {
    TIncomingObjectMsg msg(address, cmd, params);
    msg.FSeq = seq;
    std::lock_guard lock(FLock);
    const auto [from, to] = FSlots.equal_range(address);
    return std::any_of(from, to, [&](const auto& slot) { return slot.second->Decides(msg); });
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

// FLastSeq also grows through Reserve, so the wait can end on a number whose line is not queued
// yet. The loop absorbs spurious wakeups, and stopped is called under the list lock.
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
    for (const auto& [address, slot] : FSlots) slot->FDecided.notify_all();
}

std::size_t TIncomingMsgList::SlotCount() const {
    std::lock_guard lock(FLock);
    return FSlots.size();
}

// ---- answer slots ------------------------------------------------------------

TIPAnswerSlot::TIPAnswerSlot(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address, std::string cmd,
                             TJudge judge)
    : FList(list), FAfterSeq(afterSeq), FAddress(address), FCmd(std::move(cmd)), FJudge(std::move(judge)) {
    // The lock is held from the scan through registration, so no Add can slip between them.
    // Scanning from the newest line, the first that decides is the one kept, and the scan ends at
    // afterSeq.
    std::lock_guard lock(FList.FLock);
    // Of the lines already queued, the newest that decides.
    for (auto it = FList.FItems.rbegin(); it != FList.FItems.rend() && it->Seq() > afterSeq && !FKept; ++it) Judge(*it);
    FList.FSlots.emplace(FAddress, this);
}

// Several slots may share an address, so only the entry pointing to this slot is erased.
TIPAnswerSlot::~TIPAnswerSlot() {
    std::lock_guard lock(FList.FLock);
    const auto [from, to] = FList.FSlots.equal_range(FAddress);
    for (auto it = from; it != to; ++it)
        if (it->second == this) {
            FList.FSlots.erase(it);
            break;
        }
}

// A Fail verdict decides as well as a Match; only NoMatch leaves the slot waiting.
bool TIPAnswerSlot::Decides(const TIncomingObjectMsg& msg) const {
    return msg.Seq() > FAfterSeq && msg.Address() == FAddress && msg.Cmd() == FCmd &&
           FJudge(msg) != TIPVerdict::NoMatch;
}

// Called only with the list lock held, from Add and from the constructor.
void TIPAnswerSlot::Judge(const TIncomingObjectMsg& msg) {
    // The newest line read that decides: one read earlier may be queued later.
    if (!Decides(msg) || (FKept && FKept->Seq() > msg.Seq())) return;
    FKept = msg;
    FDecided.notify_all();
}

void TIPAnswerSlot::WaitDecided(std::int64_t timeoutMicros, const std::function<bool()>& stopped) const {
    const std::int64_t deadlineMicros = SteadyMicros() + timeoutMicros;
    std::unique_lock lock(FList.FLock);
    while (!FKept && !(stopped && stopped())) {
        const std::int64_t left = deadlineMicros - SteadyMicros();
        if (left <= 0) return;
        FDecided.wait_for(lock, std::chrono::microseconds(left));
    }
}

std::optional<TIncomingObjectMsg> TIPAnswerSlot::Kept() const {
    std::lock_guard lock(FList.FLock);
    return FKept;
}

// A request with no awaited command gets no slot. The judge fills a scratch answer, so judging
// never touches the caller's record.
std::unique_ptr<TIPAnswerSlot> EnterIPAnswerSlot(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address,
                                                 const TIPExpect& expect) {
    const std::string_view cmd = IPAwaitedCommand(expect.Request, expect.Mode);
    if (cmd.empty()) return nullptr;
    return std::make_unique<TIPAnswerSlot>(list, afterSeq, address, std::string(cmd),
                                           [expect](const TIncomingObjectMsg& msg) {
                                               TIPAnswer scratch;
                                               return MatchIPAnswer(expect, msg.Params(), scratch);
                                           });
}

bool WaitIPAnswer(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address, const TIPExpect& expect,
                  TIPAnswer& answer, const TIPWaitSettings& settings, const std::function<bool(int)>& pump,
                  const std::function<bool()>& stopped) {
    const auto slot = EnterIPAnswerSlot(list, afterSeq, address, expect);
    return slot && WaitIPAnswer(*slot, expect, answer, settings, pump, stopped);
}

bool WaitIPAnswer(TIPAnswerSlot& slot, const TIPExpect& expect, TIPAnswer& answer, const TIPWaitSettings& settings,
                  const std::function<bool(int)>& pump, const std::function<bool()>& stopped) {
    TIncomingMsgList& list = slot.List();
    // The period is at least 1 ms. The whole wait is period times Polls: a PeriodMs of 200 with
    // Polls of 5 gives one second, and Polls of 0 checks the slot just once.
    const std::int64_t period = std::int64_t{std::max(1u, settings.PeriodMs)} * 1000;
    const std::int64_t deadline = SteadyMicros() + period * settings.Polls;
    for (;;) {
        // seen is read before the kept line is checked, so a line added in between makes WaitNewer
        // return at once.
        const std::uint64_t seen = list.LastSeq();
        // A match fills only this copy, so answer changes only on Match or on a failed status
        // read.
        TIPAnswer found = answer;
        const std::optional<TIncomingObjectMsg> kept = slot.Kept();
        const TIPVerdict verdict = kept ? MatchIPAnswer(expect, kept->Params(), found) : TIPVerdict::NoMatch;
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
        // The pump gets the slice in whole milliseconds, rounded up: 1500 µs becomes 2 ms. When it
        // returns true, the slot is checked again without sleeping.
        if (pump && pump(static_cast<int>((slice + 999) / 1000))) continue;
        // With a pump, the wait lasts at most one slice and ends on any new sequence number.
        // Without one, it waits on the slot itself for all the time left.
        if (pump) list.WaitNewer(seen, slice, stopped);
        else slot.WaitDecided(left, stopped);
    }
}
