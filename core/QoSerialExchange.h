#pragma once
// The serial exchange, shared by the serial channel and the key reader: the
// receive ring, the port steps and one request with its reply.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/QoLinkFrame.h"
#include "platform/Clock.h"
#include "platform/SerialPort.h"

// Size of the serial receive ring.
inline constexpr std::size_t kQoRingSize = 512;
// An exchange gives up when this many bytes came without a valid reply, or
// after kQoReplyDeadlineMs, so a line that never stops sending cannot hold it.
inline constexpr std::size_t kQoReplyByteBudget = kQoRingSize;
inline constexpr int kQoReplyDeadlineMs = 2000;

// The time-out of each reply byte, and the base of a write's time-out.
inline constexpr int kQoSerialReadTimeoutMs = 100;
inline constexpr int kQoSerialWriteTimeoutMs = 100;

// The receive ring of one serial exchange: N bytes, filled from its owner's
// ReadData (the serial channel's, the key reader's) one byte at a time. A
// failed parse attempt starts again one byte after the previous start,
// replaying the bytes already received before new ones are read. It reads
// at most N bytes from the port; past kQoReplyDeadlineMs it takes only what
// has already arrived, without waiting for more (a reply that came in time
// is never lost because its reader was late).
template <std::size_t N, class TOwner>
class TQoReplyRing : public TQoReplySource {
public:
    explicit TQoReplyRing(TOwner* Owner) : OwnerChannel(Owner) { Restart(); }

    // Empties the ring; the byte budget and the deadline start afresh.
    void Restart() {
        FIFO_IN = 0;
        FIFO_OUT = 0;
        I = 0xFFFF;
        FBytesRead = 0;
        FDeadline = qor::platform::MonotonicMicros() + std::int64_t{qor::platform::ReplyWaitMs(kQoReplyDeadlineMs)} * 1000;
    }
    // The next parse attempt: one byte after the previous start.
    void Reset() {
        I = static_cast<std::uint16_t>((I + 1u) % N);
        FIFO_OUT = I;
    }
    bool GetData(std::uint8_t& Data) override {
        if (FIFO_OUT == FIFO_IN) {
            if (OwnerChannel == nullptr || FBytesRead >= N) return false;
            const bool late = qor::platform::MonotonicMicros() > FDeadline;
            std::uint16_t count = 1;
            std::uint8_t byte = 0;
            if (late ? !OwnerChannel->ReadArrived(count, &byte, 1) : !OwnerChannel->ReadData(count, &byte, 1))
                return false;
            Buffer[FIFO_IN] = byte;
            FIFO_IN = static_cast<std::uint32_t>((FIFO_IN + 1) % N);
            ++FBytesRead;
        }
        Data = Buffer[FIFO_OUT];
        FIFO_OUT = static_cast<std::uint32_t>((FIFO_OUT + 1) % N);
        return true;
    }

    std::size_t BytesRead() const { return FBytesRead; }

    std::uint16_t I = 0xFFFF;
    std::uint32_t FIFO_IN = 0;
    std::uint32_t FIFO_OUT = 0;
    std::array<std::uint8_t, N> Buffer{};
    TOwner* OwnerChannel = nullptr;

private:
    std::size_t FBytesRead = 0;
    std::int64_t FDeadline = 0;
};

// Where a serial link's port object comes from (tests hand in a fake).
using TQoSerialPortFactory = std::function<std::unique_ptr<qor::platform::SerialPort>()>;

// Opens COM number Com exclusively on Port (made first by Factory, else a
// real port, when there is none yet) and sets it up as QoSetSerialLine does;
// a port that opens but cannot be set up is closed again.
bool QoOpenSerialPort(std::unique_ptr<qor::platform::SerialPort>& Port, const TQoSerialPortFactory& Factory,
                      std::uint8_t Com, unsigned Baud);
// Raw 8N1 at Baud, DTR on, RTS off, no flow control; received parity is
// ignored.
bool QoSetSerialLine(qor::platform::SerialPort& Port, unsigned Baud);

// The port steps of a serial link (the channel's and the key reader's
// WriteData and ReadData). Both fail at once unless Connected, Count is not
// 0, Buffer is given and Port is open; a Count above MaxLen fails with Count
// set to 0.
// Writes Count bytes within kQoSerialWriteTimeoutMs plus their transmission
// time at Baud (11 bits a byte with the parity bit), then drains the port.
// On failure Count is what was written (0 when all of it went but the drain
// failed).
bool QoSerialWriteData(bool Connected, qor::platform::SerialPort* Port, unsigned Baud, std::uint16_t& Count,
                       const std::uint8_t* Buffer, std::uint16_t MaxLen);
// Reads Count bytes, each within kQoSerialReadTimeoutMs and IntervalMs of the
// one before (with Wait false, only the bytes that have already arrived);
// Count becomes the number read, true when all came.
bool QoSerialReadData(bool Connected, qor::platform::SerialPort* Port, int IntervalMs, std::uint16_t& Count,
                      std::uint8_t* Buffer, std::uint16_t MaxLen, bool Wait = true);

// One serial exchange with the wake byte: builds the request to ID from
// Buf[0..Len) (Buf[0] is the command), purges the port, sends the key byte
// alone with mark parity, waits 11 bit times at Baud, sends the rest with
// space parity, then parses replies from Ring (restarted once the request is
// out), sliding one byte on after each failed attempt, until a valid reply
// of at most MaxReply data bytes or the ring gives no more. On success Buf
// holds the reply data and Len their count. Link is the serial channel or
// the key reader (ClearPortBuffer, SetCommPortParity, WriteData,
// DelayMicroseconds); the caller checks Len and Buf.
template <class TLink, class TRing>
bool QoSerialExchange(TLink& Link, TRing& Ring, bool HubMode, unsigned Baud, std::uint32_t ID, std::uint16_t& Len,
                      std::uint8_t* Buf, std::uint16_t MaxReply) {
    std::vector<std::uint8_t> frame;
    if (!QoBuildRequest(HubMode, QoDrawLinkKey(), ID, Buf, Len, false, frame)) return false;

    if (!Link.ClearPortBuffer()) return false;
    // The key byte alone with the ninth bit set wakes the devices; the rest
    // follows with it clear once 11 bit times have passed.
    if (!Link.SetCommPortParity(true)) return false;
    std::uint16_t count = 1;
    if (!Link.WriteData(count, frame.data(), 1)) return false;
    Link.DelayMicroseconds((11000000u + Baud / 2) / Baud);
    if (!Link.SetCommPortParity(false)) return false;
    count = static_cast<std::uint16_t>(frame.size() - 1);
    if (!Link.WriteData(count, frame.data() + 1, count)) return false;

    Ring.Restart();
    std::array<std::uint8_t, kQoMaxReplyData> reply{};
    for (;;) {
        Ring.Reset();
        std::uint16_t replyLen = 0;
        switch (QoParseReply(Ring, HubMode, ID, Buf[0], MaxReply, reply.data(), replyLen)) {
            case TQoReplyParse::Ok:
                std::copy_n(reply.begin(), replyLen, Buf);
                Len = replyLen;
                return true;
            case TQoReplyParse::NoData: return false;
            case TQoReplyParse::Invalid: break;  // slide on by one byte
        }
    }
}
