#pragma once
// The tests' one way to the receiver state that only the families write.
#include <cstdint>
#include <functional>
#include <utility>

#include "receivers/QoReceiverTree.h"
#include "receivers/sedra/QoSedraLink.h"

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

    // A Sedra channel's own poll (its communication thread's), for the tests
    // that drive it through the exchange seam or from another thread.
    static bool PollHub(TQoSedraChannel& c) { return c.PollHub(); }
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
