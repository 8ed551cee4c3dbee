/*
 * Provides the port steps shared by serial links: opening and setting up a port, and exact-count
 * writes and reads. Their time-outs come from the baud rate and the interval between reply bytes.
 * Each step fails without touching the port unless the link is connected and Count, Buffer and
 * Port are usable.
 */
#include "core/QoSerialExchange.h"

#include <string>

#include "platform/ComPath.h"

bool QoSetSerialLine(qor::platform::SerialPort& Port, unsigned Baud) {
    return Port.SetLine(Baud, qor::platform::Parity::None) && Port.SetModemLines(true, false);
}

bool QoOpenSerialPort(std::unique_ptr<qor::platform::SerialPort>& Port, const TQoSerialPortFactory& Factory,
                      std::uint8_t Com, unsigned Baud) {
    if (!Port) {
        // An existing port object is reused on a reopen; only a missing one is made, by the
        // factory when given.
        Port = Factory ? Factory() : qor::platform::CreateSerialPort();
        if (!Port) return false;
    }
    // Exclusive: a port another program (or another link of this one) holds
    // does not open.
    const std::string path = qor::platform::ComPortPath(Com);
    if (path.empty() || !Port->Open(path)) return false;
    if (!QoSetSerialLine(*Port, Baud)) {
        Port->Close();
        return false;
    }
    return true;
}

bool QoSerialWriteData(bool Connected, qor::platform::SerialPort* Port, unsigned Baud, std::uint16_t& Count,
                       const std::uint8_t* Buffer, std::uint16_t MaxLen) {
    if (!Connected || Count == 0 || Buffer == nullptr || Port == nullptr || !Port->IsOpen() || Baud == 0) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    // The frame's own transmission time (11 bits a byte with the parity bit)
    // on top of the fixed 100 ms, so a full frame at 28800 baud fits.
    const int timeout = kQoSerialWriteTimeoutMs + static_cast<int>((Count * 11000u + Baud - 1) / Baud);
    const std::size_t written = Port->Write(Buffer, Count, timeout);
    if (written != Count || !Port->Drain()) {
        // A partial write reports how many bytes went; a full write whose drain failed reports 0.
        Count = static_cast<std::uint16_t>(written == Count ? 0 : written);
        return false;
    }
    return true;
}

bool QoSerialReadData(bool Connected, qor::platform::SerialPort* Port, int IntervalMs, std::uint16_t& Count,
                      std::uint8_t* Buffer, std::uint16_t MaxLen, bool Wait) {
    if (!Connected || Count == 0 || Buffer == nullptr || Port == nullptr || !Port->IsOpen()) return false;
    if (Count > MaxLen) {
        Count = 0;
        return false;
    }
    // With Wait false both time-outs are 0, so only already-buffered bytes come back; a
    // non-positive IntervalMs is passed through unscaled.
    const std::size_t got =
        Wait ? Port->Read(Buffer, Count, qor::platform::ReplyWaitMs(kQoSerialReadTimeoutMs),
                          IntervalMs > 0 ? qor::platform::ReplyWaitMs(IntervalMs) : IntervalMs)
             : Port->Read(Buffer, Count, 0, 0);
    const bool ok = got == Count;
    // Count holds the bytes received even when the read fell short.
    Count = static_cast<std::uint16_t>(got);
    return ok;
}
