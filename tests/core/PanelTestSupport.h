#pragma once
// Shared pieces of the Pelna and Vistor driver tests: a rig that puts a real
// driver on a simulated line (a pseudo-terminal or UDP on loopback), straight
// on the channel or behind the simulated hub, a recording progress, and the
// runner of an operation under an injected fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/QoPelna.h"
#include "core/QoVistor.h"
#include "tests/core/DeviceTestSupport.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimVistor.h"

namespace paneltest {

using Bytes = std::vector<std::uint8_t>;
using qorsim::Fault;
using qorsim::ModelFault;

inline constexpr std::uint32_t kHub = 0x40000031;

// A hub as far as its panels need one: a device that owns them (the hub
// driver is a class of its own; these tests need only the ownership).
using StandInHub = devtest::TestHub;

// The panel families make the real drivers; the hub family the stand-in
// while alive.
class ScopedDrivers {
public:
    ScopedDrivers() {
        for (std::uint8_t family : {kFamilyPelna, kFamilyVistor}) OverrideDeviceCreator(family, {});
        OverrideDeviceCreator(kFamilyHub, [](TQoObject* owner, std::uint32_t id, const std::u16string&, const TQoKey*) {
            return std::make_unique<StandInHub>(owner, id);
        });
    }
    ~ScopedDrivers() { OverrideDeviceCreator(kFamilyHub, {}); }
};

using coretest::RecordingProgress;

enum class Line { Pty, Udp };
enum class Path { Direct, BehindHub };

inline std::string PathName(Path p) { return p == Path::Direct ? "Direct" : "BehindHub"; }
inline void PrintTo(Path p, std::ostream* os) { *os << PathName(p); }

// A real driver (TQoPelna or TQoVistor) on a simulated line.
template <class Driver, class TModel>
struct Rig {
    Rig(std::shared_ptr<TModel> model, Path path, Line line = Line::Pty)
        : BehindHub(path == Path::BehindHub), Model(std::move(model)) {
        if (line == Line::Pty) {
            PtyLine = std::make_unique<qorsim::LinkSim>();
            Transport = PtyLine.get();
            qorsim::BindCom(Com, PtyLine->SlavePath());
            Channel = Controller.Add(
                std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u""));
        } else {
            Udp = std::make_unique<linktest::UdpLink>(BehindHub);
            Transport = &Udp->Sim;
            Channel = &Udp->Channel;
        }
        Channel->SetLinkAttemptDelay(TQoChannel::kMinLinkTime);
        Channel->SetHubMode(BehindHub);
        if (BehindHub) {
            qorsim::HubState hub;
            hub.ID = kHub;
            HubModel = std::make_shared<qorsim::HubModel>(hub);
            HubModel->Attach(Model);
            Transport->Add(HubModel);
            Hub = dynamic_cast<StandInHub*>(Channel->AddDevice(kHub, u"", nullptr));
            Panel = Hub->AddPanel<Driver>(Model->State.ID);
        } else {
            Transport->Add(Model);
            Panel = dynamic_cast<Driver*>(Channel->AddDevice(Model->State.ID, u"", nullptr));
        }
        Open = Channel->Open(false);
    }
    ~Rig() { Channel->Close(); }

    // Runs f(model) with the simulation held still.
    template <class F>
    auto With(F f) {
        auto lock = Transport->Lock();
        return f(*Model);
    }
    // Requests the panel itself received since the last call: on the line,
    // or forwarded by the hub.
    std::vector<Bytes> PanelRequests() {
        std::vector<Bytes> out;
        if (!BehindHub) {
            for (const auto& r : FLine.Fresh(*Transport)) out.push_back(r.Data);
        } else {
            auto lock = Transport->Lock();
            const auto& fwd = HubModel->State.Forwarded;
            for (std::size_t i = FSeen; i < fwd.size(); ++i) out.push_back(fwd[i].second);
            FSeen = fwd.size();
        }
        return out;
    }
    // The memory requests (6 or 7) among them.
    std::vector<Bytes> MemoryRequests(std::uint8_t command) {
        std::vector<Bytes> out;
        for (auto& r : PanelRequests())
            if (!r.empty() && r[0] == command) out.push_back(r);
        return out;
    }
    // No fault pending, nothing left waiting in the hub: the next operation
    // starts from a quiet line.
    void ClearFaults() {
        Transport->ClearFaults();
        Transport->ClearNoise();
        {
            auto lock = Transport->Lock();
            Model->Faults.Clear();
        }
        if (BehindHub) QoHubFlushInternalBuffer(*Channel, kHub);
    }

    linktest::ScopedLinkPauses Pauses;
    ScopedDrivers Drivers;
    bool BehindHub;
    std::shared_ptr<TModel> Model;
    std::shared_ptr<qorsim::HubModel> HubModel;
    std::unique_ptr<qorsim::LinkSim> PtyLine;
    std::unique_ptr<linktest::UdpLink> Udp;
    qorsim::SimTransport* Transport = nullptr;
    unsigned Com = linktest::NextCom();
    devtest::RecordingController Controller;
    TQoChannel* Channel = nullptr;
    StandInHub* Hub = nullptr;
    Driver* Panel = nullptr;
    bool Open = false;

private:
    coretest::RequestLog FLine;  // straight on the line
    std::size_t FSeen = 0;       // behind the hub: forwards seen
};

using PelnaRig = Rig<TQoPelna, qorsim::PelnaModel>;
using VistorRig = Rig<TQoVistor, qorsim::VistorModel>;

// Address and count of a memory request (6 or 7).
inline std::uint16_t AddressOf(const Bytes& r) { return static_cast<std::uint16_t>(r[2] | (r[3] << 8)); }
inline std::uint8_t CountOf(const Bytes& r) { return r[1]; }

// A pattern that differs at every offset of a large image.
inline Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + (i >> 8) * 7 + seed) & 0xFF);
    return b;
}

// A program stream: the family byte, then the image.
inline TQoMemoryStream ProgramStream(std::uint8_t family, const Bytes& image) {
    Bytes b{family};
    b.insert(b.end(), image.begin(), image.end());
    return TQoMemoryStream(b);
}

// A line fault that changes nothing: the reply after 1 ms. Used to let the
// first replies of an operation pass before the fault that counts.
inline Fault PassThrough() { return Fault{Fault::Late, 1}; }

// The line faults of the simulators (those a pseudo-terminal carries).
inline std::vector<Fault> LineFaults() {
    return {{Fault::Silence},   {Fault::GarbageFirst}, {Fault::FlipBit},  {Fault::DropByte},
            {Fault::ShortReply}, {Fault::LongReply},   {Fault::WrongEcho}, {Fault::Key255},
            {Fault::Truncated},  {Fault::Late},        {Fault::Split}};
}
inline std::vector<ModelFault> PanelFaults() {
    return {ModelFault::Silent, ModelFault::Short, ModelFault::Long, ModelFault::WrongEcho, ModelFault::ZeroResult};
}

inline std::string FaultName(const Fault& f) {
    static const char* const names[] = {"Silence",  "GarbageFirst", "FlipBit", "DropByte",  "ShortReply",
                                        "LongReply", "WrongEcho",   "Key255",  "Truncated", "Late",
                                        "Split",     "EndlessNoise", "ForeignSender", "Oversize", "HoldUntilNext"};
    return names[f.What];
}

// Where the faults go: each line fault on one of LineReplies in turn
// (replies counted from 0 at the start of the operation), each fault of the
// panel's own reply on its reply PanelReply. Recoverable: also the line faults
// the link reads through (noise before the reply, a reply in two pieces).
struct FaultPlan {
    std::vector<std::size_t> LineReplies;
    std::size_t PanelReply = 0;
    bool Recoverable = true;
};

inline FaultPlan At(std::size_t at) { return {{at, at + 1, at + 2}, at, true}; }

// For a whole-program transfer. Straight on the line: as At(at). Behind the
// hub, where every block costs a flush, a forward, the hub's wait and a
// fetch: on the forward and the fetch of the first block (replies 4 and 5,
// after the identification's three) and on the panel's reply to it, without
// the recoverable faults (the straight runs show those end exact), so no
// run goes on for the whole image.
inline FaultPlan ProgramFaults(bool behindHub, std::size_t at) {
    if (!behindHub) return At(at);
    return {{4, 5}, 1, false};
}

inline bool IsRecoverable(const Fault& f) { return f.What == Fault::GarbageFirst || f.What == Fault::Split; }

// Runs Operation under each fault of the plan; Check(result) judges what the
// operation did. Reset restores the panel and the driver before each run.
template <class R>
void UnderEveryFault(R& rig, const FaultPlan& plan, const std::function<void()>& reset,
                     const std::function<bool()>& operation, const std::function<void(bool ok)>& check) {
    std::size_t n = 0;
    std::size_t runs = 0;
    std::size_t failures = 0;
    for (const Fault& f : LineFaults()) {
        if (!plan.Recoverable && IsRecoverable(f)) continue;
        const std::size_t at = plan.LineReplies[n++ % plan.LineReplies.size()];
        SCOPED_TRACE("line fault " + FaultName(f) + " at reply " + std::to_string(at));
        rig.ClearFaults();
        reset();
        for (std::size_t i = 0; i < at; ++i) rig.Transport->InjectFault(PassThrough());
        rig.Transport->InjectFault(f);
        const bool ok = operation();
        // A late reply lands before the next run begins.
        if (f.What == Fault::Late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        rig.ClearFaults();
        check(ok);
        failures += !ok;
        ++runs;
    }
    for (ModelFault f : PanelFaults()) {
        SCOPED_TRACE("panel fault " + std::to_string(static_cast<int>(f)) + " at panel reply " +
                     std::to_string(plan.PanelReply));
        rig.ClearFaults();
        reset();
        {
            auto lock = rig.Transport->Lock();
            for (std::size_t i = 0; i < plan.PanelReply; ++i) rig.Model->Faults.Inject(ModelFault::None);
            rig.Model->Faults.Inject(f);
        }
        const bool ok = operation();
        rig.ClearFaults();
        check(ok);
        failures += !ok;
        ++runs;
    }
    rig.ClearFaults();
    reset();
    // The faults reached the operation.
    EXPECT_GT(failures, 0u) << runs << " runs";
}

// The records as an event-log read streams them.
inline Bytes LogBytes(const std::vector<TQoEventMsg>& msgs) {
    TQoMemoryStream s;
    for (const auto& m : msgs) WriteEventMsg(s, m);
    return s.Bytes();
}

// A log read that succeeded gave the whole log; one that failed kept what it
// read before the failure: whole records, in order, from the newest.
inline void ExpectWholeLogOrItsStart(bool ok, const TQoMemoryStream& log, const Bytes& full) {
    if (ok) {
        EXPECT_EQ(log.Bytes(), full);
        return;
    }
    ASSERT_LE(log.Size(), full.size());
    EXPECT_EQ(log.Size() % sizeof(TQoEventMsg), 0u);
    EXPECT_TRUE(std::equal(log.Bytes().begin(), log.Bytes().end(), full.begin()));
}

}  // namespace paneltest
