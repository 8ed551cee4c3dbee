/*
 * Holds what both simulated transports share: the xorshift generator, the fault catalogue, the
 * frame bending of BendReply, the SimLine state used by the serving thread and the test thread,
 * and the choice of transport. A serving loop calls Answer for each request, which records it,
 * asks the first matching model and takes the next queued fault; Bend then builds and bends the
 * frame, and the transport sends it and calls CountReply and Served, or hands a Late frame to
 * HoldLate for TakeLate to give out later. Test-thread calls take FLock and wait on FChanged,
 * which Answer, Served, CountReply and EndNoise signal.
 */
#include "tests/sim/SimTransport.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qorsim {

// Shifts 13, 17 and 5 in place; a state of zero stays zero for ever, so every seed must be
// nonzero.
std::uint32_t NextRandom(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

std::string FaultName(const Fault& fault) {
    static const char* const names[] = {
        "Silence",   "GarbageFirst", "FlipBit", "DropByte",     "ShortReply",    "LongReply", "WrongEcho",     "Key255",
        "Truncated", "Late",         "Split",   "EndlessNoise", "ForeignSender", "Oversize",  "HoldUntilNext", "None"};
    // The names follow the order of Fault::Kind one for one, so a new kind needs its name at the
    // same place; an index past the end gives Unknown.
    const auto i = static_cast<std::size_t>(fault.What);
    return i < std::size(names) ? names[i] : "Unknown";
}

const std::vector<CataloguedFault>& FaultCatalogue() {
    using O = FaultOutcome;
    // Each entry sets exactly one of Line and Device, and only the last sets NeedsResult.
    static const std::vector<CataloguedFault> catalogue = {
        {"no fault", Fault{Fault::None}, std::nullopt, O::Exact},
        {"silence", Fault{Fault::Silence}, std::nullopt, O::CleanFailure},
        {"noise before the reply", Fault{Fault::GarbageFirst}, std::nullopt, O::Exact},
        {"a flipped bit", Fault{Fault::FlipBit}, std::nullopt, O::CleanFailure},
        {"a dropped byte", Fault{Fault::DropByte}, std::nullopt, O::CleanFailure},
        {"a valid frame one byte short", Fault{Fault::ShortReply}, std::nullopt, O::CleanFailure},
        {"a valid frame one byte long", Fault{Fault::LongReply}, std::nullopt, O::CleanFailure},
        {"a valid frame with a wrong echo", Fault{Fault::WrongEcho}, std::nullopt, O::CleanFailure},
        {"the key byte 255", Fault{Fault::Key255}, std::nullopt, O::CleanFailure},
        {"a truncated frame", Fault{Fault::Truncated}, std::nullopt, O::CleanFailure},
        {"a reply too late", Fault{Fault::Late}, std::nullopt, O::CleanFailure},
        {"a reply in two pieces", Fault{Fault::Split}, std::nullopt, O::Exact},
        {"the device silent", std::nullopt, ModelFault::Silent, O::CleanFailure},
        {"the device's reply one byte short", std::nullopt, ModelFault::Short, O::CleanFailure},
        {"the device's reply one byte long", std::nullopt, ModelFault::Long, O::CleanFailure},
        {"the device's reply with a wrong echo", std::nullopt, ModelFault::WrongEcho, O::CleanFailure},
        {"the device's result 0", std::nullopt, ModelFault::ZeroResult, O::CleanFailure, true},
    };
    return catalogue;
}

BentReply BendReply(const SimRequest& request, Bytes data, const std::optional<Fault>& fault, std::uint32_t& keyState,
                    std::uint32_t& noiseState) {
    BentReply out;
    // The key is drawn before the fault is looked at, so keyState advances once per reply even
    // under Silence; the modulo keeps it in 0..254, so only Key255 yields 255.
    std::uint8_t key = static_cast<std::uint8_t>(NextRandom(keyState) % 255);
    // With no fault the kind is only a placeholder: both switches are guarded by the fault test,
    // so it is never acted on.
    const Fault::Kind kind = fault ? fault->What : Fault::Silence;
    const int param = fault ? fault->Param : -1;
    if (fault) {
        switch (kind) {
            case Fault::Silence: out.Silent = true; return out;
            // Changes to the data come before framing, so BuildReply wraps them in a frame that is
            // still valid; the changes after framing break the frame itself.
            case Fault::ShortReply:
                if (!data.empty()) data.pop_back();
                break;
            case Fault::LongReply: data.push_back(0); break;
            case Fault::WrongEcho:
                // Flipping the top bit guarantees the first byte differs from the command it
                // echoes.
                if (!data.empty()) data[0] = static_cast<std::uint8_t>(data[0] ^ 0x80);
                break;
            case Fault::Key255: key = 0xFF; break;
            default: break;
        }
    }
    Bytes frame = BuildReply(request.Mode, key, request.Address, data);
    if (fault) {
        switch (kind) {
            case Fault::GarbageFirst: {
                // Three bytes unless Param is positive; they come from noiseState, so the same
                // seed gives the same garbage.
                Bytes garbage(param > 0 ? static_cast<std::size_t>(param) : 3u);
                for (auto& b : garbage) b = static_cast<std::uint8_t>(NextRandom(noiseState));
                frame.insert(frame.begin(), garbage.begin(), garbage.end());
                break;
            }
            case Fault::FlipBit: {
                // A negative or out-of-range Param falls back to the last byte: a 7-byte frame
                // with Param -1 flips bit 0 of byte 6.
                const std::size_t i = param >= 0 && static_cast<std::size_t>(param) < frame.size()
                                          ? static_cast<std::size_t>(param)
                                          : frame.size() - 1;
                frame[i] ^= 0x01;
                break;
            }
            case Fault::DropByte: {
                // The fallback is the second-to-last byte, byte 5 of a 7-byte frame.
                const std::size_t i = param >= 0 && static_cast<std::size_t>(param) < frame.size()
                                          ? static_cast<std::size_t>(param)
                                          : frame.size() - 2;
                frame.erase(frame.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
            case Fault::Truncated: {
                // Param 2 on a 7-byte frame leaves 5 bytes; a Param at or above the frame size
                // leaves it empty.
                const std::size_t n = param > 0 ? static_cast<std::size_t>(param) : 1u;
                frame.resize(frame.size() > n ? frame.size() - n : 0);
                break;
            }
            // Late and Split only mark the result; the transport carries out the holding and the
            // timing, Split defaulting to 20 ms.
            case Fault::Late: out.Late = true; break;
            case Fault::Split: out.SplitMs = param > 0 ? param : 20; break;
            default: break;
        }
    }
    out.Frame = std::move(frame);
    return out;
}

// ---------------------------------------------------------------------------
// SimLine

SimLine::SimLine(std::uint32_t noiseSeed, std::uint32_t keySeed)
    : FNoiseState(noiseSeed), FKeyState(keySeed), FWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SimLine::~SimLine() {
    Stop();
    if (FWake >= 0) close(FWake);
}

void SimLine::StartThread() {
    // Runs only when the eventfd was created and no thread is running yet, so a second call does
    // nothing.
    if (FWake >= 0 && !FThread.joinable()) FThread = std::thread([this] { Run(); });
}

void SimLine::Stop() {
    // FStop is set before the wake-up so the loop, returning from poll, sees it and leaves instead
    // of waiting out its poll timeout.
    FStop = true;
    if (FWake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(FWake, &one, sizeof one);
    }
    // A second Stop (a derived destructor and then this one) finds the thread already joined and
    // only adds to the eventfd counter.
    if (FThread.joinable()) FThread.join();
}

void SimLine::Add(std::shared_ptr<DeviceModel> model) {
    std::lock_guard lock(FLock);
    FModels.push_back(std::move(model));
}

void SimLine::RemoveAll() {
    std::lock_guard lock(FLock);
    FModels.clear();
}

void SimLine::InjectFault(Fault fault) {
    std::lock_guard lock(FLock);
    // EndlessNoise is never queued: it turns on at once and does not count in PendingFaults.
    if (fault.What == Fault::EndlessNoise) FNoise = true;
    else FFaults.push_back(fault);
}

std::size_t SimLine::PendingFaults() const {
    std::lock_guard lock(FLock);
    return FFaults.size();
}

void SimLine::ClearNoise() {
    std::lock_guard lock(FLock);
    FNoise = false;
}

bool SimLine::BeginNoise() {
    std::lock_guard lock(FLock);
    // Taken under the lock, so WaitUntilQuiet sees either the noise still on or a burst under way;
    // once ClearNoise has run, no new burst begins.
    FNoiseBusy = FNoise.load();
    return FNoiseBusy;
}

void SimLine::EndNoise() {
    {
        std::lock_guard lock(FLock);
        FNoiseBusy = false;
    }
    FChanged.notify_all();
}

void SimLine::Served() {
    {
        std::lock_guard lock(FLock);
        ++FServed;
    }
    FChanged.notify_all();
}

// The deadline is fixed once; pred runs with FLock held, both on entry and after each wake-up.
bool SimLine::WaitUntil(const std::function<bool()>& pred, int deadlineMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    std::unique_lock lock(FLock);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        // Woken by every request served; the slice catches a change made
        // from outside the serving thread.
        FChanged.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

bool SimLine::WaitUntilQuiet(int deadlineMs) const {
    // FServed counts Served calls, so quiet means each recorded request has been settled, no burst
    // is running and the noise is off.
    return WaitUntil([this] { return FServed == FRequests.size() && !FNoiseBusy && !FNoise.load(); }, deadlineMs);
}

bool SimLine::WaitForRequests(std::size_t n, int deadlineMs) const {
    return WaitUntil([&] { return FRequests.size() >= n; }, deadlineMs);
}

bool SimLine::WaitForReplies(std::size_t n, int deadlineMs) const {
    return WaitUntil([&] { return FReplies.load() >= n; }, deadlineMs);
}

void SimLine::CountReply() {
    {
        std::lock_guard lock(FLock);
        ++FReplies;
    }
    FChanged.notify_all();
}

void SimLine::ClearFaults() {
    {
        std::lock_guard lock(FLock);
        FFaults.clear();
    }
    // A held late reply is released too, so clearing the faults never leaves one behind.
    ReleaseLate();
}

void SimLine::ReleaseLate() {
    {
        std::lock_guard lock(FLock);
        // Nothing held: no wake-up is sent.
        if (!FLate) return;
        // The flag is set under the lock, and the eventfd is written after releasing it, so the
        // loop wakes and its TakeLate(false) finds the frame due.
        FLateDue = true;
    }
    if (FWake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(FWake, &one, sizeof one);
    }
}

void SimLine::HoldLate(Bytes frame) {
    std::lock_guard lock(FLock);
    FLate = std::move(frame);
    // Overwrites any frame already held and cancels a pending release for it.
    FLateDue = false;
}

std::optional<Bytes> SimLine::TakeLate(bool nextRequest) {
    std::lock_guard lock(FLock);
    std::optional<Bytes> late;
    // The swap leaves FLate empty, so each held frame is given out once.
    if (FLate && (FLateDue || nextRequest)) {
        late.swap(FLate);
        FLateDue = false;
    }
    return late;
}

void SimLine::DrainWake() {
    std::uint64_t count = 0;
    // Reading an eventfd returns and resets its whole counter, so several signals are taken at
    // once; being non-blocking, it returns at once when nothing was signalled.
    [[maybe_unused]] const ssize_t n = read(FWake, &count, sizeof count);
}

std::vector<SimRequest> SimLine::Requests() const {
    std::lock_guard lock(FLock);
    return FRequests;
}

std::size_t SimLine::RequestCount() const {
    std::lock_guard lock(FLock);
    return FRequests.size();
}

void SimLine::Modes(bool& direct, bool& hub) const {
    direct = hub = false;
    std::lock_guard lock(FLock);
    // Each model marks one of the two, so both can end up true on a mixed line.
    for (const auto& m : FModels) (m->Mode() == LinkMode::Hub ? hub : direct) = true;
}

std::optional<Bytes> SimLine::Answer(const SimRequest& request, std::optional<Fault>& fault) {
    std::lock_guard lock(FLock);
    // Recorded before matching, so requests nobody answers still count in Requests and
    // WaitUntilQuiet.
    FRequests.push_back(request);
    std::optional<Bytes> reply;
    for (const auto& m : FModels) {
        // Models are tried in the order they were added; the first that fits answers and the rest
        // never see the request.
        if (m->Mode() != request.Mode || !m->Accepts(request.Address)) continue;
        reply = m->Handle(request.Data);
        break;
    }
    // A fault is taken only for a request that got a reply, so unanswered requests leave the queue
    // untouched.
    if (reply && !FFaults.empty()) {
        fault = FFaults.front();
        FFaults.pop_front();
    }
    FChanged.notify_all();
    return reply;
}

BentReply SimLine::Bend(const SimRequest& request, Bytes data, const std::optional<Fault>& fault) {
    return BendReply(request, std::move(data), fault, FKeyState, FNoiseState);
}

Bytes SimLine::Noise() {
    // Each byte comes from FNoiseState, the same generator that feeds GarbageFirst.
    Bytes noise(64);
    for (auto& b : noise) b = NoiseByte();
    return noise;
}

}  // namespace qorsim

#include "tests/sim/SimLink.h"
#include "tests/sim/SimUdp.h"

namespace qorsim {

std::unique_ptr<SimTransport> StartTransport(const SimArgs& args, std::string& error) {
    // Without the option the line is a pseudo-terminal.
    if (!args.Has(kTransportOption)) {
        auto sim = std::make_unique<LinkSim>();
        if (!sim->Ok()) {
            error = "cannot create a pseudo-terminal";
            return nullptr;
        }
        return sim;
    }
    std::string where = args.Text(kTransportOption);
    // The option given with no value means the default endpoint.
    if (where.empty()) where = "127.0.0.2:5000";
    const std::size_t colon = where.rfind(':');
    std::uint32_t address = 0;
    unsigned long port = 0;
    bool good = colon != std::string::npos && colon + 1 < where.size() && colon + 6 >= where.size();
    if (good) {
        // Only digits pass, so stoul sees neither a sign nor spaces.
        for (std::size_t i = colon + 1; i < where.size(); ++i) good = good && where[i] >= '0' && where[i] <= '9';
        if (good) port = std::stoul(where.substr(colon + 1));
        good = good && port > 0 && port <= 65535;
    }
    if (good) {
        // Dotted loopback address.
        unsigned parts[4] = {};
        char tail = 0;
        good = std::sscanf(where.substr(0, colon).c_str(), "%3u.%3u.%3u.%3u%c", &parts[0], &parts[1], &parts[2],
                           &parts[3], &tail) == 4 &&
               parts[0] == 127 && parts[1] < 256 && parts[2] < 256 && parts[3] < 256;
        address = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    }
    if (!good) {
        error = "--udp: not a loopback ADDRESS:PORT: " + where;
        return nullptr;
    }
    auto sim = std::make_unique<UdpLinkSim>(address, static_cast<std::uint16_t>(port));
    if (!sim->Ok()) {
        error = "cannot bind UDP " + where;
        return nullptr;
    }
    return sim;
}

}  // namespace qorsim
