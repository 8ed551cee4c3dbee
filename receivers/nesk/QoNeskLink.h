#pragma once
// The Nesk receiver link: one comm thread per channel reads the serial port
// (2400 8N1), cuts the bytes into records, hands each record to its channel
// and writes the reply the channel gives back. The channel's activity timer
// runs inside the thread, as the deadline of its wait on the monotonic clock:
// it is armed after each acknowledged record, and its expiry is handed to the
// channel on the same thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SerialPort.h"
#include "platform/StopToken.h"
#include "platform/Thread.h"
#include "receivers/nesk/QoNeskProtocol.h"

inline constexpr unsigned kNeskBaudRate = 2400;
inline constexpr unsigned kNeskActivityInterval = 20000;  // ms
inline constexpr std::size_t kNeskReadBuffer = 256;

using TNeskReply = std::array<std::uint8_t, kNeskTimeReplySize>;

// What the comm thread asks of its channel; both calls come on the thread.
class TNeskLinkOwner {
public:
    virtual ~TNeskLinkOwner() = default;
    // One record without its terminator. Returns the reply's length in
    // reply (0: no reply, and the activity timer is left as it is).
    virtual std::size_t LinkRecord(const std::string& text, TNeskReply& reply) = 0;
    // The activity timer expired (it is disarmed until the next reply).
    virtual void LinkActivityTimeout() = 0;
};

class TNeskCommThread : public qor::platform::Thread {
public:
    // The port and the owner outlive the thread: the owner stops and joins
    // it before either goes.
    TNeskCommThread(TNeskLinkOwner* ownerChannel, qor::platform::SerialPort& port, unsigned activityIntervalMs);
    ~TNeskCommThread() override;

    // Asks the thread to end; cuts its wait short. Any thread, the comm
    // thread itself included (it then ends when the current call returns).
    void Stop();

protected:
    void Execute() override;

private:
    void WriteReply(const TNeskReply& reply, std::size_t size);

    TNeskLinkOwner* FOwnerChannel;
    qor::platform::SerialPort& FPort;
    qor::platform::StopToken FStop;
    unsigned FActivityInterval;
};
