#pragma once
// The touch-key reader: answers identification (command 1) and "last key"
// (command 12: the echo and 7 key bytes). A key presented is reported by the
// next "last key" request and then forgotten, so each touch is read once; a
// held key (a key left on the reader) is reported every time. With no key the
// reader reports 7 zero bytes. Safe to drive from any thread.
#include <array>
#include <cstdint>
#include <mutex>

#include "tests/sim/SimDevice.h"
#include "tests/sim/SimKinds.h"

namespace qorsim {

class KeyReaderModel : public DeviceModel {
public:
    using Key = std::array<std::uint8_t, 7>;
    static constexpr std::uint32_t kDefaultID = 0x7A000001;
    static constexpr std::uint8_t kLastKeyCommand = 12;

    explicit KeyReaderModel(std::uint32_t id = kDefaultID, std::uint8_t upgrade = 1) : FID(id), FUpgrade(upgrade) {}

    std::uint32_t ID() const override { return FID; }
    std::optional<Bytes> Handle(const Bytes& request) override;

    void PresentKey(const Key& key, bool hold = false);
    void RemoveKey();
    // "Last key" requests answered so far.
    std::size_t KeyReads() const;

private:
    const std::uint32_t FID;
    const std::uint8_t FUpgrade;
    mutable std::mutex FLock;
    Key FKey{};
    bool FHeld = false;
    std::size_t FReads = 0;
};

}  // namespace qorsim
