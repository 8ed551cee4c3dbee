#pragma once
// The power-supply driver (family 0x60): one status byte, a forced-off
// command for its output, and five analog measurements. It sits directly on
// a channel or, on a hub-mode channel, behind a hub (reached through the hub
// envelope, decided on each call). No master code, program or event log.
//
// Not in the class registry: channels and hubs create it by its family.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/QoDeviceEx.h"

class TQoAmpora : public TQoSimpleDevice, public TQoStatusByteDevice {
public:
    static constexpr const char* kClassName = "TQoAmpora";

    TQoAmpora(TQoObject* AOwner, std::uint32_t AID, const std::u16string& ADescription);
    static std::unique_ptr<TQoAmpora> CreateForLoad(TQoObject* AOwner, std::uint8_t AParam);
    // The creator of family 0x60 (its row in kQoFamilies); a power supply has
    // no master code, so AMasterCode is not used.
    static std::unique_ptr<TQoObject> CreateDevice(TQoObject* AOwner, std::uint32_t AID,
                                                   const std::u16string& ADescription, const TQoKey* AMasterCode);

    const char* ClassName() const override { return kClassName; }

    // Identification: straight to the address AID holds, or, behind a hub,
    // through the envelope to the power supply's own ID (so that the polling
    // thread's presence check reaches it there).
    bool ReadID(std::uint32_t& AID, std::uint8_t& Upgrade) override;

    // Command 3: exactly two bytes; Status then holds byte 1.
    bool ReadStatus() override;
    // Command 14 with Cmd: only the bare echo is accepted.
    bool SendOutputForcedOff(std::uint8_t Cmd);
    // Command 16 with Index: exactly five bytes; Value then holds bytes 1-4 as
    // a little-endian IEEE single widened to double. A reading that is not a
    // number is not a reading: false, Value unchanged.
    bool ReadValue(std::uint8_t Index, double& Value);
    bool ReadOutputVoltageValue(double& Value) { return ReadValue(kOutputVoltage, Value); }
    bool ReadMainVoltageValue(double& Value) { return ReadValue(kMainVoltage, Value); }
    bool ReadBatteryVoltageValue(double& Value) { return ReadValue(kBatteryVoltage, Value); }
    bool ReadOutputCurrentValue(double& Value) { return ReadValue(kOutputCurrent, Value); }
    bool ReadBatteryCurrentValue(double& Value) { return ReadValue(kBatteryCurrent, Value); }

    // The last status byte read (0 until the first).
    std::uint8_t Status() const override { return FStatusData.load(); }
    // Mains (bit 0), battery (bits 1 and 2 together), switched off (bit 4,
    // only when it sets), tamper (bit 7).
    std::vector<std::uint8_t> StatusEventCodes(std::uint8_t Before, std::uint8_t After) const override;
    // All zero unless online; then DevStatus bit 0 = status bit 7 (tamper),
    // bit 1 = status bit 0 (mains lost), bit 2 = status bit 1 (battery).
    TZelkStatusExt ZelkStatusExt() const override;

    // Value indexes of command 16.
    static constexpr std::uint8_t kOutputVoltage = 0;
    static constexpr std::uint8_t kMainVoltage = 1;
    static constexpr std::uint8_t kBatteryVoltage = 2;
    static constexpr std::uint8_t kOutputCurrent = 3;
    static constexpr std::uint8_t kBatteryCurrent = 4;
    // Exchange capacity of the power supply's firmware (also through a hub).
    static constexpr std::uint16_t kMaxLen = 15;

private:
    std::atomic<std::uint8_t> FStatusData{0};
};
