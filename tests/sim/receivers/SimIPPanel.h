#pragma once
// A simulated panel of the IP family: a TCP client on loopback that speaks
// the family's text lines for one object number, over the panel memory
// models of the simulators.
//
// It sends LOG1 events and any line a test gives it, and answers the PC's
// CMD1 requests from its model on a thread of its own:
//   01 identification, 03 status (45 bytes from a Vistor panel, 13 or 12
//   from a Pelna panel), 05 master mode (mode 0 answered by ANS1, any other
//   mode by a LOG1 with code 4), 06 memory read (the answer repeats the
//   request's size and address), 08 clock, 0B close master mode.
// 07 (memory write), 09 (clock write), 04, 0E and 1E change the model and
// are answered by nothing; INIT is counted.
//
// The hub kind has the hub's 256-byte memory with its child table
// (HubDeviceModel) and answers 01, 06 and 07 in the panel's form.
//
// Faults: answers split over two writes, late answers, missing answers, a
// client that goes silent (reads on, answers nothing), wrong lengths (the
// model's own ModelFaults: short, long, wrong echo).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/StopToken.h"
#include "tests/sim/SimDevice.h"

namespace qorsim {

enum class IPDeviceKind { Panel, Hub };

struct IPClientFaults {
    bool SplitLines = false;   // every line it sends goes out in two writes, apart
    unsigned DelayMs = 0;      // every answer this late
    unsigned DropAnswers = 0;  // the next n requests that await an answer get none
    bool Silent = false;       // answers nothing at all
};

class SimIPPanel {
public:
    SimIPPanel(std::uint16_t object, std::shared_ptr<DeviceModel> device, IPDeviceKind kind = IPDeviceKind::Panel);
    ~SimIPPanel();
    SimIPPanel(const SimIPPanel&) = delete;
    SimIPPanel& operator=(const SimIPPanel&) = delete;

    // Connects to 127.0.0.1:port and starts answering.
    bool Connect(std::uint16_t port);
    // Closes the connection (the server sees it go).
    void Disconnect();
    // Drops the connection with a reset (the server's read fails).
    void Reset();
    bool Connected() const { return FFd >= 0 && !FPeerClosed.load(); }
    // The server closed the connection.
    bool PeerClosed() const { return FPeerClosed.load(); }
    std::uint16_t LocalPort() const;

    std::uint16_t Object() const { return FObject.load(); }
    // Any time, also while it answers: it speaks as that object from now on.
    void SetObject(std::uint16_t object) { FObject = object; }

    // Bytes as they are, in one write (split when the fault says so).
    bool SendRaw(const std::string& bytes);
    // "$$$#0000000#" object "#" cmd params CR LF.
    bool SendLine(const std::string& cmd, const std::string& params);
    // A LOG1 line with the four groups.
    bool SendEvent(std::int32_t rank, std::int32_t code, std::int32_t arg1 = 0, std::int32_t arg2 = 0);
    // The text of that line (CR LF included), for several lines in one write.
    std::string EventLine(std::int32_t rank, std::int32_t code, std::int32_t arg1 = 0, std::int32_t arg2 = 0) const;
    // Names the object: a LOG1 with code 36 (queued, no event).
    bool Identify() { return SendEvent(0, 36); }

    // The model, under the simulator's lock.
    template <class F>
    auto WithModel(F&& f) {
        std::lock_guard lock(FLock);
        return f(*FDevice);
    }
    void SetFaults(const IPClientFaults& faults);

    // What came from the PC: every CMD1 payload in hex, in order, and the
    // number of INIT orders.
    std::vector<std::string> Requests() const;
    std::size_t InitCount() const;
    // Waits (at most timeoutMs) until pred() holds under the lock (so pred
    // must not call Requests or InitCount, which take it).
    bool WaitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) const;
    // Waits until this many CMD1 requests came.
    bool WaitRequests(std::size_t count, int timeoutMs = 5000) const;
    // Waits until this many INIT orders came.
    bool WaitInits(std::size_t count, int timeoutMs = 5000) const;

private:
    void Run();
    void Handle(const std::string& message);
    void Answer(const Bytes& payload);
    bool Write(const std::string& bytes, bool split);

    std::atomic<std::uint16_t> FObject;
    std::shared_ptr<DeviceModel> FDevice;
    IPDeviceKind FKind;
    int FFd = -1;
    std::atomic<bool> FPeerClosed{false};
    qor::platform::StopToken FStop;
    std::thread FThread;

    mutable std::mutex FLock;  // the model, faults and records
    mutable std::condition_variable FChanged;
    std::mutex FWriteLock;
    IPClientFaults FFaults;
    std::vector<std::string> FRequests;
    std::size_t FInits = 0;
    std::string FInput;
};

}  // namespace qorsim
