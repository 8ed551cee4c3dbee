#pragma once
// The tests' one way to the receiver state that only the families write,
// and to the steps they keep to their own threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "receivers/QoReceiverTree.h"
#include "receivers/sedra/QoSedraLink.h"
#include "receivers/tarvo/QoTarvoLink.h"

// The state of an object that only messages produce, set or read directly
// by the tests (the family's classes are the only other writers).
class TRxTestAccess {
public:
    static bool& FConnected(TQoRxObject& o) { return o.FConnected; }
    static std::uint8_t& FStatus(TQoRxObject& o) { return o.FStatus; }
    static bool& FIsOnGuard(TQoRxObject& o) { return o.FIsOnGuard; }
    static std::uint8_t& FReceiveLevel(TQoRxObject& o) { return o.FReceiveLevel; }
    static TQoTarvoPrevObjectStatus& FPrevStatus(TQoRxObject& o) { return o.FPrevStatus; }
    static TZelkStatusExt& FZelkStatusExt(TQoRxObject& o) { return o.FZelkStatusExt; }
    static TZelkPrevStatusExt& FPrevZelkStatusExt(TQoRxObject& o) { return o.FPrevZelkStatusExt; }
    static std::uint8_t& FStatus(TQoRxSubObject& s) { return s.FStatus; }
    static bool& FIsOnGuard(TQoRxSubObject& s) { return s.FIsOnGuard; }
    static TQoTarvoPrevObjectStatus& FPrevStatus(TQoRxSubObject& s) { return s.FPrevStatus; }
    static TQoSedraObjectStatus& IntStatus(TQoSedraObject& o) { return o.IntStatus(); }
    static void SetConnected(TQoSedraHub& h, bool v) { h.SetConnected(v); }

    // The steps the families keep to their own threads and callers, for
    // the tests that drive them directly.
    // A Tarvo or TarvoFlex channel's parse of one message (its comm thread's).
    static bool ParseMessage(TQoTarvoChannelBase& c, std::string_view Msg, bool& NoReply) {
        return c.ParseMessage(Msg, NoReply);
    }
    // The object transitions of Tarvo, TarvoFlex and Nesk (the parser's, the
    // time-outs', a removal's and a switch-off's).
    static void DoObjectConnected(TQoRxChannel& c, std::uint16_t AID) { c.DoObjectConnected(AID); }
    static void DoObjectDisconnected(TQoRxChannel& c, std::uint16_t AID) { c.DoObjectDisconnected(AID); }
    static void DoObjectResponseTimeout(TQoRxChannel& c, std::uint16_t AID) { c.DoObjectResponseTimeout(AID); }
    // A channel's session (bumped at every switch-on and switch-off), and
    // whether nothing uses it any more (its thread ended, no node command
    // on its line).
    static std::uint32_t Session(const TQoRxChannel& c) { return c.Session(); }
    static std::uint32_t Session(const TQoSedraChannel& c) { return c.Session(); }
    static bool CanGo(const TQoRxChannel& c) { return c.CanGo(); }
    static bool CanGo(const TQoSedraChannel& c) { return c.CanGo(); }
    // The receiver lock's counted reasons, begun and ended by hand.
    static void BeginUse(TRxLock& l, const TQoObject* Item) { l.BeginUse(Item); }
    static void EndUse(TRxLock& l, const TQoObject* Item, bool OnItsOwnThread = false) {
        l.EndUse(Item, OnItsOwnThread);
    }
    static void FreeKept(TRxLock& l, const void* Tag) { l.FreeKept(Tag); }
    static void Pin(TRxLock& l, const std::vector<const TQoObject*>& Chain) { l.Pin(Chain); }
    static void Unpin(TRxLock& l, const std::vector<const TQoObject*>& Chain) { l.Unpin(Chain); }
    // What the lock keeps now; a wait for a thread to wait for it; its times.
    static std::size_t KeptCount(const TRxLock& l) { return l.KeptCount(); }
    static bool WaitForWaiter(const TRxLock& l, int TimeoutMs, std::thread::id Thread = {}) {
        return l.WaitForWaiter(TimeoutMs, Thread);
    }
    using TLockTimes = TRxLock::TTimes;
    static void SetTiming(TRxLock& l, bool On) { l.SetTiming(On); }
    static TLockTimes Times(const TRxLock& l) { return l.Times(); }
    // A Sedra channel's own poll (its communication thread's), for the tests
    // that drive it through the exchange seam or from another thread.
    static bool PollHub(TQoSedraChannel& c) { return c.PollHub(); }
    // One poll reply's data applied as the communication thread applies it.
    static void ApplyPollReply(TQoSedraChannel& c, const std::uint8_t* Data, std::size_t Len) {
        c.ApplyPollReply(Data, Len);
    }
    // A node command's line call, begun (under the lock) and made apart.
    static void BeginLineCall(TSedraLineCall& call, TQoSedraChannel* c, std::uint8_t Command, std::uint8_t P1,
                              std::uint8_t P2, bool LongForm) {
        call.Begin(c, Command, P1, P2, LongForm);
    }
    static bool MakeLineCall(TSedraLineCall& call, TSedraBytes& Reply) { return call.Make(Reply); }
    static std::unique_ptr<TSedraLineCall> NewLineCall() { return std::unique_ptr<TSedraLineCall>(new TSedraLineCall); }
    // Exchanges of the channel go to seam instead of its line (unset: the line).
    static void SetExchangeSeam(TQoSedraChannel& c, TQoSedraModemLink::TExchangeSeam seam) {
        c.SetExchangeSeam(std::move(seam));
    }
    // Runs seam on the communication thread once "ATA" has gone out, before
    // the thread waits for the hub's call (unset: nothing).
    static void SetAnswerSeam(TQoSedraChannel& c, std::function<void()> seam) {
        c.FLink.SetAnswerSeam(std::move(seam));
    }
};
