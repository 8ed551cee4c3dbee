#pragma once
// The protocol message record that the Tarvo, TarvoFlex, Nesk and IP families
// pass around.
#include <cstdint>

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
#pragma pack(pop)
