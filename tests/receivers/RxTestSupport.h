#pragma once
// Shared pieces of the receiver tests: a fixed clock, and a sink that records
// the Zelk and link events of a controller as text lines, in order.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "receivers/QoReceiverTree.h"
#include "tests/receivers/RxTestAccess.h"

namespace rxtest {

// Installs a clock whose Now the test moves; restores the system clock.
class FixedClock : public qor::platform::Clock {
public:
    explicit FixedClock(double now = 46000.5) : FNow(now) {}
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
    double Now() const override { return FNow; }
    void Set(double now) { FNow = now; }
    void AddMinutes(double minutes) { FNow += minutes / 1440.0; }

private:
    double FNow;
    qor::platform::ScopedTime FTime{this};  // last: the clock goes out of use first
};

inline std::string Hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// "who" names the sender: "ctl" for the controller, "ch<ID>" for a channel,
// "obj<ID>" for an object.
inline std::string SenderName(TQoObject* sender) {
    if (auto* ch = dynamic_cast<TQoRxChannel*>(sender)) return "ch" + std::to_string(ch->ID());
    if (auto* obj = dynamic_cast<TQoRxObject*>(sender)) return "obj" + std::to_string(obj->ID());
    if (dynamic_cast<TQoRxController*>(sender) != nullptr) return "ctl";
    return "?";
}

// Records every event it is attached to as one line:
//   "ZC <uid> <status> <guard> <sender>"   OnZelkObjectConnected
//   "ZD <uid> <sender>"                     OnZelkObjectDisconnected
//   "ZM <uid> <code> <status> <guard> <sender>"  OnZelkObjectMsg
//   "ZS <uid> <status> <guard> <sender>"    OnZelkObjectStatus
//   "OC/OD/OT <channel> <account> <sender>" object connected / disconnected / time-out
//   "BC/BD/BT <channel> <sender>"           base station connected / disconnected / time-out
class RecordingSink {
public:
    void Attach(TZelkEventSource& zelk) {
        zelk.OnZelkObjectConnected = [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt& ext,
                                            bool g) {
            Add("ZC " + Hex32(uid) + " " + std::to_string(st) + " " + (g ? "1" : "0") + " " + SenderName(s));
            LastExt = ext;
        };
        zelk.OnZelkObjectDisconnected = [this](TQoObject* s, std::uint32_t uid) {
            Add("ZD " + Hex32(uid) + " " + SenderName(s));
        };
        zelk.OnZelkObjectMsg = [this](TQoObject* s, std::uint32_t uid, const TZelkEventMsg& m, std::uint8_t st,
                                      const TZelkStatusExt& ext, bool g) {
            Add("ZM " + Hex32(uid) + " " + std::to_string(m.Code) + " " + std::to_string(st) + " " + (g ? "1" : "0") +
                " " + SenderName(s));
            LastMsg = m;
            LastExt = ext;
        };
        zelk.OnZelkObjectStatus = [this](TQoObject* s, std::uint32_t uid, std::uint8_t st, const TZelkStatusExt& ext,
                                         bool g) {
            Add("ZS " + Hex32(uid) + " " + std::to_string(st) + " " + (g ? "1" : "0") + " " + SenderName(s));
            LastExt = ext;
        };
    }

    void Attach(TRxLinkEventSource& link) {
        link.OnBSConnected = [this](TQoObject* s, std::uint8_t ch) {
            Add("BC " + std::to_string(ch) + " " + SenderName(s));
        };
        link.OnBSDisconnected = [this](TQoObject* s, std::uint8_t ch) {
            Add("BD " + std::to_string(ch) + " " + SenderName(s));
        };
        link.OnBSResponseTimeout = [this](TQoObject* s, std::uint8_t ch) {
            Add("BT " + std::to_string(ch) + " " + SenderName(s));
        };
        link.OnObjectConnected = [this](TQoObject* s, std::uint8_t ch, std::uint16_t acc) {
            Add("OC " + std::to_string(ch) + " " + std::to_string(acc) + " " + SenderName(s));
        };
        link.OnObjectDisconnected = [this](TQoObject* s, std::uint8_t ch, std::uint16_t acc) {
            Add("OD " + std::to_string(ch) + " " + std::to_string(acc) + " " + SenderName(s));
        };
        link.OnObjectResponseTimeout = [this](TQoObject* s, std::uint8_t ch, std::uint16_t acc) {
            Add("OT " + std::to_string(ch) + " " + std::to_string(acc) + " " + SenderName(s));
        };
    }

    void Add(const std::string& line) {
        std::lock_guard guard(FMutex);
        FLines.push_back(line);
    }
    std::vector<std::string> Take() {
        std::lock_guard guard(FMutex);
        std::vector<std::string> out;
        out.swap(FLines);
        return out;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard guard(FMutex);
        return FLines;
    }

    TZelkEventMsg LastMsg{};
    TZelkStatusExt LastExt{};

private:
    mutable std::mutex FMutex;
    std::vector<std::string> FLines;
};

// Little-endian byte builders for golden streams.
struct Bytes {
    std::vector<std::uint8_t> B;
    Bytes& U8(std::uint8_t v) {
        B.push_back(v);
        return *this;
    }
    Bytes& U16(std::uint16_t v) { return U8(static_cast<std::uint8_t>(v)).U8(static_cast<std::uint8_t>(v >> 8)); }
    Bytes& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)).U16(static_cast<std::uint16_t>(v >> 16)); }
    Bytes& Double(double d) {
        std::uint64_t v;
        static_assert(sizeof v == sizeof d);
        std::memcpy(&v, &d, sizeof v);
        return U32(static_cast<std::uint32_t>(v)).U32(static_cast<std::uint32_t>(v >> 32));
    }
    Bytes& Fill(std::size_t n, std::uint8_t v = 0) {
        B.insert(B.end(), n, v);
        return *this;
    }
    // A text of the receiver streams: 16-bit count, UTF-16LE.
    Bytes& Text16(const std::u16string& s) {
        U16(static_cast<std::uint16_t>(s.size()));
        for (char16_t c : s) U16(c);
        return *this;
    }
    // A class name of the object block: 32-bit count, UTF-16LE.
    Bytes& Name(const std::string& s) {
        U32(static_cast<std::uint32_t>(s.size()));
        for (char c : s) U16(static_cast<std::uint8_t>(c));
        return *this;
    }
    Bytes& Raw(const std::vector<std::uint8_t>& v) {
        B.insert(B.end(), v.begin(), v.end());
        return *this;
    }
};

}  // namespace rxtest
