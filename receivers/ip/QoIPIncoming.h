#pragma once
// The lines the IP controller received, and the wait of a request for its
// answer.
//
// Every line of a known panel is queued, in the order the lines were read,
// at most 200; the oldest goes when a new one comes. A line stays after a
// request has taken it (two requests may take the same answer) and leaves
// only by eviction, with the list, or when the controller drops the line
// unhandled. Each line takes a sequence number when it is read (the server
// reserves them), and a request accepts only the lines read after it was
// sent, whenever they are queued: the wall clock (which may step back, or
// stand in one millisecond) plays no part in it.
//
// One lock covers every append, eviction and scan, the reading of an
// entry's fields included, so an entry is never freed under a waiter.
//
// A request's answer is not left to the 200 lines alone: when thousands of
// panels speak at once the list turns over faster than a reader looks. Each
// waiting reader enters an answer slot with the list before its request goes
// out; every line then queued from its panel with the awaited command is
// judged as it comes, and the newest line that decides the request is kept
// in the slot until the reader takes it or gives up. What the reader decides
// is what it would have found in a list that never evicted.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "receivers/ip/QoIPProtocol.h"

class TIncomingObjectMsg {
public:
    // Stamped with the local time now (whole milliseconds) and, by the list,
    // with its sequence number.
    TIncomingObjectMsg(std::uint16_t AAddress, std::string ACmd, std::string AParams);

    std::uint16_t Address() const { return FAddress; }
    double Date() const { return FDate; }
    const std::string& Cmd() const { return FCmd; }
    const std::string& Params() const { return FParams; }
    std::uint64_t Seq() const { return FSeq; }

private:
    friend class TIncomingMsgList;
    std::uint16_t FAddress = 0;
    double FDate = 0.0;
    std::string FCmd;
    std::string FParams;
    std::uint64_t FSeq = 0;
};

class TIPAnswerSlot;

class TIncomingMsgList {
public:
    static constexpr std::size_t kCapacity = 200;

    // Evicts the oldest line when the list is full, queues the new one and
    // wakes every waiter. Returns its sequence number.
    std::uint64_t Add(std::uint16_t address, std::string cmd, std::string params);
    // The same for a line that took its number (from Reserve) when it was
    // read: it goes in its place among the lines queued since.
    void Add(std::uint16_t address, std::string cmd, std::string params, std::uint64_t seq);
    // Sequence numbers for count lines just read; the first of them.
    std::uint64_t Reserve(std::size_t count);
    // Takes the line of that number off the list (a line dropped unhandled).
    void Remove(std::uint64_t seq);
    // Whether a reader waits for this line: the slot of a request sent
    // before the line was read would take it.
    bool Awaits(std::uint16_t address, const std::string& cmd, const std::string& params, std::uint64_t seq) const;
    // The sequence number of the newest line ever read (0: none yet).
    std::uint64_t LastSeq() const;
    std::size_t Count() const;
    // A copy of the lines, oldest first.
    std::vector<TIncomingObjectMsg> Snapshot() const;

    // Waits until a line newer than seq is queued, deadlineMicros (steady
    // clock, microseconds)
    // passes, or stopped() holds after a Wake().
    void WaitNewer(std::uint64_t seq, std::int64_t deadlineMicros, const std::function<bool()>& stopped) const;
    // Wakes every waiter (to look at its stop condition).
    void Wake();
    // Answer slots entered and not yet left.
    std::size_t SlotCount() const;

private:
    friend class TIPAnswerSlot;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::deque<TIncomingObjectMsg> FItems;
    std::uint64_t FLastSeq = 0;
    std::unordered_multimap<std::uint16_t, TIPAnswerSlot*> FSlots;
};

// A reader's claim on the answer to one request (see above). Enter it before
// the request is sent; the lines read after afterSeq that are still in the
// list are judged at once, every later one as it is queued.
class TIPAnswerSlot {
public:
    using TJudge = std::function<TIPVerdict(const TIncomingObjectMsg&)>;
    TIPAnswerSlot(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address, std::string cmd, TJudge judge);
    ~TIPAnswerSlot();
    TIPAnswerSlot(const TIPAnswerSlot&) = delete;
    TIPAnswerSlot& operator=(const TIPAnswerSlot&) = delete;

    TIncomingMsgList& List() const { return FList; }
    // The newest line that decided the request so far; none yet.
    std::optional<TIncomingObjectMsg> Kept() const;
    // Waits until a line decides the request, timeoutMicros pass, or
    // stopped() holds after a Wake() of the list. Only this slot's own
    // lines wake it, not every line of the storm.
    void WaitDecided(std::int64_t timeoutMicros, const std::function<bool()>& stopped) const;

private:
    friend class TIncomingMsgList;
    bool Decides(const TIncomingObjectMsg& msg) const;  // under the list's lock
    void Judge(const TIncomingObjectMsg& msg);          // under the list's lock
    TIncomingMsgList& FList;
    const std::uint64_t FAfterSeq;
    const std::uint16_t FAddress;
    const std::string FCmd;
    const TJudge FJudge;
    std::optional<TIncomingObjectMsg> FKept;
    mutable std::condition_variable FDecided;
};

// How long a request waits: Polls periods of PeriodMs (400 of 10 ms), so
// about 4 s. The waiter looks again whenever a line is queued; the period
// bounds each pump of a waiter on the controller's thread.
struct TIPWaitSettings {
    unsigned Polls = 400;
    unsigned PeriodMs = 10;
};

// A slot for the answer to expect from address (none when the request awaits
// no answer).
std::unique_ptr<TIPAnswerSlot> EnterIPAnswerSlot(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address,
                                                 const TIPExpect& expect);

// Waits for the answer the slot was entered for. pump, when given,
// pumps the controller's notifications for at most the milliseconds given and
// returns false when it could not (the waiter then only waits). stopped ends
// the wait at once (the object went away). True only on a Match.
bool WaitIPAnswer(TIPAnswerSlot& slot, const TIPExpect& expect, TIPAnswer& answer, const TIPWaitSettings& settings,
                  const std::function<bool(int)>& pump, const std::function<bool()>& stopped);

// Waits for the answer to a request sent after afterSeq. pump, when given,
// pumps the controller's notifications for at most the milliseconds given and
// returns false when it could not (the waiter then only waits). stopped ends
// the wait at once (the object went away). True only on a Match.
bool WaitIPAnswer(TIncomingMsgList& list, std::uint64_t afterSeq, std::uint16_t address, const TIPExpect& expect,
                  TIPAnswer& answer, const TIPWaitSettings& settings, const std::function<bool(int)>& pump,
                  const std::function<bool()>& stopped);
