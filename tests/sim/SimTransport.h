#pragma once
// What every simulated line offers, whatever carries it: a pseudo-terminal
// (LinkSim, SimLink.h) or UDP on loopback (UdpLinkSim, SimUdp.h). Both serve
// the same DeviceModel objects and take the same faults, so a test can run
// one scenario over either transport.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/SimDevice.h"
#include "tests/sim/SimFrame.h"
#include "tests/sim/SimKinds.h"

namespace qorsim {

struct Fault {
    enum Kind {
        Silence,       // no reply at all
        GarbageFirst,  // Param bytes of noise (default 3) before the reply
        FlipBit,       // bit 0 of reply byte Param flipped (default: the last byte)
        DropByte,      // reply byte Param left out (default: the last data byte)
        ShortReply,    // a valid frame, one data byte short (a bare echo: no data)
        LongReply,     // a valid frame, one data byte (0) too many
        WrongEcho,     // a valid frame whose first data byte is not the command
        Key255,        // a frame under the never-valid key byte 255
        Truncated,     // the frame without its last Param bytes (default 1)
        Late,          // the reply held back until the program has given up on it (ReleaseLate)
        Split,         // the reply in two pieces (UDP: two datagrams), Param milliseconds apart
        EndlessNoise,  // no reply; noise on the line until ClearNoise()
        // UDP only (a pseudo-terminal serves them as plain replies):
        ForeignSender,  // the reply comes from another loopback address
        Oversize,       // the valid frame padded with noise to Param bytes (default 300)
        HoldUntilNext,  // the reply held back and sent just before the reply to the next request
        None,           // the reply as it is (to let the replies before the one that counts pass)
    };
    Kind What = Silence;
    int Param = -1;
};

// The fault's name as the catalogue and the test traces give it.
std::string FaultName(const Fault& fault);

// What an operation that meets a fault ends with.
enum class FaultOutcome {
    Exact,         // the link reads through it: the operation succeeds with the exact result
    CleanFailure,  // the operation fails, and what it was to fill is left empty or as it was
};

// The faults of the catalogue a pseudo-terminal carries: each one either on
// the line (a frame bent, delayed or left out) or in the device's own reply
// (so it also reaches the caller through a hub, as the inner reply), with the
// outcome an operation that meets it must end with.
struct CataloguedFault {
    const char* Name;
    std::optional<Fault> Line;
    std::optional<ModelFault> Device;
    FaultOutcome Expected;
    // Bends only a reply that carries a result byte after its echo.
    bool NeedsResult = false;
};
const std::vector<CataloguedFault>& FaultCatalogue();

class SimTransport : public SimRunner {
public:
    virtual bool Ok() const = 0;

    // Devices on the line; the first that speaks the request's form and
    // takes its address answers it.
    virtual void Add(std::shared_ptr<DeviceModel> model) = 0;
    virtual void RemoveAll() = 0;

    // Faults for the next replies, one each, in order (EndlessNoise starts
    // at once and lasts until ClearNoise).
    virtual void InjectFault(Fault fault) = 0;
    virtual void ClearFaults() = 0;
    // Faults injected that no reply has taken yet.
    virtual std::size_t PendingFaults() const = 0;
    virtual void ClearNoise() = 0;
    // A Late reply comes once the program has given up on it: when the test,
    // having seen its exchange fail, releases it, when the faults are cleared,
    // or else just before the next request is served.
    virtual void ReleaseLate() = 0;

    // Hold while reading or changing a model's state from another thread.
    virtual std::unique_lock<std::mutex> Lock() = 0;

    // Requests seen (whatever their address), oldest first.
    virtual std::vector<SimRequest> Requests() const = 0;
    virtual std::size_t RequestCount() const = 0;
    // Replies sent in full so far.
    virtual std::size_t ReplyCount() const = 0;

    // Waits (at most deadlineMs) until pred() holds; pred runs under the
    // line's lock (so it may read the models' state, not ask the line) each
    // time the line serves a request, and every few milliseconds besides.
    virtual bool WaitUntil(const std::function<bool()>& pred, int deadlineMs = 20000) const = 0;
    // Until the line has seen n requests in all, or sent n replies in full.
    virtual bool WaitForRequests(std::size_t n, int deadlineMs = 20000) const = 0;
    virtual bool WaitForReplies(std::size_t n, int deadlineMs = 20000) const = 0;
    // Until the line is quiet: every request seen is served (its reply sent,
    // a late one included, or left out by a fault) and no noise is being sent.
    virtual bool WaitUntilQuiet(int deadlineMs = 20000) const = 0;

    virtual void Stop() = 0;
};

// xorshift32: the simulators' noise and key bytes.
std::uint32_t NextRandom(std::uint32_t& state);

// A reply as a fault bends it (faults of the frame only; the transport
// carries out the timing and the UDP kinds).
struct BentReply {
    bool Silent = false;  // send nothing
    Bytes Frame;          // the bytes to send
    bool Late = false;    // hold it until the program has given up on it
    int SplitMs = -1;     // >= 0: send in two halves this far apart (Split)
};
BentReply BendReply(const SimRequest& request, Bytes data, const std::optional<Fault>& fault, std::uint32_t& keyState,
                    std::uint32_t& noiseState);

// What the pseudo-terminal and the UDP transports share: the models on the
// line, the faults waiting for the next replies, the requests seen and the
// serving thread with its wake-up. A transport starts the thread once it is
// set up (StartThread) and calls Stop() in its destructor.
class SimLine : public SimTransport {
public:
    ~SimLine() override;

    void Add(std::shared_ptr<DeviceModel> model) override;
    void RemoveAll() override;
    void InjectFault(Fault fault) override;
    void ClearFaults() override;
    std::size_t PendingFaults() const override;
    void ClearNoise() override;
    void ReleaseLate() override;
    std::unique_lock<std::mutex> Lock() override { return std::unique_lock<std::mutex>(FLock); }
    std::vector<SimRequest> Requests() const override;
    std::size_t RequestCount() const override;
    std::size_t ReplyCount() const override { return FReplies.load(); }
    bool WaitUntil(const std::function<bool()>& pred, int deadlineMs = 20000) const override;
    bool WaitForRequests(std::size_t n, int deadlineMs = 20000) const override;
    bool WaitForReplies(std::size_t n, int deadlineMs = 20000) const override;
    bool WaitUntilQuiet(int deadlineMs = 20000) const override;
    void Stop() override;

protected:
    SimLine(std::uint32_t noiseSeed, std::uint32_t keySeed);
    // The serving loop: it waits on its input and on WakeFd(), which Stop()
    // signals, and ends once Stopping().
    virtual void Run() = 0;
    void StartThread();
    bool Running() const { return FThread.joinable(); }
    bool Stopping() const { return FStop.load(); }
    int WakeFd() const { return FWake; }

    // The frame forms the devices on the line speak.
    void Modes(bool& direct, bool& hub) const;
    // Records the request and hands it to the first model that speaks its
    // form and takes its address; with a reply, the next fault is taken
    // for it. Nullopt: nobody answers.
    std::optional<Bytes> Answer(const SimRequest& request, std::optional<Fault>& fault);
    // The reply frame bent by the fault (BendReply with this line's random
    // states).
    BentReply Bend(const SimRequest& request, Bytes data, const std::optional<Fault>& fault);
    // Noise: one byte, or 64.
    std::uint8_t NoiseByte() { return static_cast<std::uint8_t>(NextRandom(FNoiseState)); }
    Bytes Noise();
    bool NoiseOn() const { return FNoise.load(); }
    // The serving loop sends a burst of noise only between these two, so
    // that once ClearNoise() returns and the line is quiet no more comes.
    bool BeginNoise();
    void EndNoise();
    void CountReply();
    // Each request Answer() took is served once its reply is sent or will
    // never be (the transport calls this last, whatever became of it; for a
    // late reply, once it is sent).
    void Served();
    // A late reply, held until it is due: released, or a next request came
    // (nextRequest). TakeLate gives it once due, and the transport sends it,
    // counts it and calls Served().
    void HoldLate(Bytes frame);
    std::optional<Bytes> TakeLate(bool nextRequest);
    // Takes the wake-up that a release (or Stop) signalled.
    void DrainWake();

    mutable std::mutex FLock;

private:
    std::vector<std::shared_ptr<DeviceModel>> FModels;
    std::deque<Fault> FFaults;
    std::optional<Bytes> FLate;  // under FLock
    bool FLateDue = false;       // under FLock
    std::vector<SimRequest> FRequests;
    std::size_t FServed = 0;  // under FLock
    bool FNoiseBusy = false;  // under FLock
    mutable std::condition_variable FChanged;
    std::atomic<bool> FNoise{false};
    std::atomic<bool> FStop{false};
    std::atomic<std::size_t> FReplies{0};
    std::uint32_t FNoiseState;
    std::uint32_t FKeyState;
    int FWake = -1;
    std::thread FThread;
};

// The transport a qosim kind runs on: "--udp [ADDRESS:PORT]" gives UDP on
// that loopback endpoint (default 127.0.0.2:5000), anything else a
// pseudo-terminal. Null with a message when it cannot start.
std::unique_ptr<SimTransport> StartTransport(const SimArgs& args, std::string& error);
// The option StartTransport reads, for a kind's list of known options.
inline const char* const kTransportOption = "udp";

}  // namespace qorsim
