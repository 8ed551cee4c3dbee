#pragma once
// The protocol message record and the kept previous status that the Tarvo,
// TarvoFlex, Nesk and IP families pass around and stream.
#include <cstdint>

#include "core/QoStream.h"

#pragma pack(push, 1)
struct TQoTarvoEventMsg {
    std::uint8_t Mode = 0;  // protocol mode of the message
    std::int32_t Code = 0;
    std::int32_t Rank = 0;
    std::int32_t Arg1 = 0;
    std::int32_t Arg2 = 0;
    std::int32_t Arg3 = 0;
};
static_assert(sizeof(TQoTarvoEventMsg) == 21);

// The status an object or sub-object had, kept over a loss of contact and
// across a stream save.
struct TQoTarvoPrevObjectStatus {
    std::uint8_t Status = 1;      // status byte of the Zelk layer
    std::uint32_t IsOnGuard = 0;  // 32-bit boolean: 0 false, anything else true
    double StatusDate = 0.0;      // days since 1899-12-30, local time
};
static_assert(sizeof(TQoTarvoPrevObjectStatus) == 13);
#pragma pack(pop)

inline TQoTarvoEventMsg ReadTarvoEventMsg(TQoStream& s) {
    TQoTarvoEventMsg m;
    m.Mode = s.ReadU8();
    m.Code = static_cast<std::int32_t>(s.ReadU32());
    m.Rank = static_cast<std::int32_t>(s.ReadU32());
    m.Arg1 = static_cast<std::int32_t>(s.ReadU32());
    m.Arg2 = static_cast<std::int32_t>(s.ReadU32());
    m.Arg3 = static_cast<std::int32_t>(s.ReadU32());
    return m;
}

inline void WriteTarvoEventMsg(TQoStream& s, const TQoTarvoEventMsg& m) {
    s.WriteU8(m.Mode);
    s.WriteU32(static_cast<std::uint32_t>(m.Code));
    s.WriteU32(static_cast<std::uint32_t>(m.Rank));
    s.WriteU32(static_cast<std::uint32_t>(m.Arg1));
    s.WriteU32(static_cast<std::uint32_t>(m.Arg2));
    s.WriteU32(static_cast<std::uint32_t>(m.Arg3));
}

// The guard flag is written as stored; a true flag set by this system is
// 0xFFFFFFFF, and any non-zero stored value reads as true.
inline TQoTarvoPrevObjectStatus ReadTarvoPrevObjectStatus(TQoStream& s) {
    TQoTarvoPrevObjectStatus p;
    p.Status = s.ReadU8();
    p.IsOnGuard = s.ReadU32();
    p.StatusDate = s.ReadDouble();
    return p;
}

inline void WriteTarvoPrevObjectStatus(TQoStream& s, const TQoTarvoPrevObjectStatus& p) {
    s.WriteU8(p.Status);
    s.WriteU32(p.IsOnGuard);
    s.WriteDouble(p.StatusDate);
}

inline constexpr std::uint32_t TarvoBool(bool v) { return v ? 0xFFFFFFFFu : 0u; }
