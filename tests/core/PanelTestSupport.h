#pragma once
// Shared pieces of the Pelna and Vistor driver tests: a rig that puts a real
// driver on a simulated line (a pseudo-terminal or UDP on loopback), straight
// on the channel or behind the simulated hub, a recording progress, a fault
// of the simulators' catalogue injected at a chosen reply, and the models
// both drivers' tests run against.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/QoPelna.h"
#include "core/QoVistor.h"
#include "tests/core/DeviceTestSupport.h"
#include "tests/core/LinkTestSupport.h"
#include "tests/core/TestSupport.h"
#include "tests/sim/SimHub.h"
#include "tests/sim/SimLink.h"
#include "tests/sim/SimPelna.h"
#include "tests/sim/SimPortLink.h"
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

// A pseudo-terminal, UDP on loopback, or an in-process port that the
// simulators answer in the driver's own thread.
enum class Line { Pty, Udp, InProcess };
enum class Path { Direct, BehindHub };

inline std::string PathName(Path p) { return p == Path::Direct ? "Direct" : "BehindHub"; }
inline void PrintTo(Path p, std::ostream* os) { *os << PathName(p); }

// A real driver (TQoPelna or TQoVistor) on a simulated line.
template <class Driver, class TModel>
struct Rig {
    using DriverType = Driver;
    Rig(std::shared_ptr<TModel> model, Path path, Line line = Line::Pty)
        : BehindHub(path == Path::BehindHub), Model(std::move(model)) {
        if (line == Line::Pty) {
            PtyLine = std::make_unique<qorsim::LinkSim>();
            Transport = PtyLine.get();
            qorsim::BindCom(Com, PtyLine->SlavePath());
            Channel = Controller.Add(
                std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u""));
        } else if (line == Line::InProcess) {
            PortLine = std::make_unique<qorsim::PortLinkSim>();
            Transport = PortLine.get();
            qorsim::BindCom(Com, "/dev/qor-in-process-line");
            auto serial = std::make_unique<TQoSerialChannel>(&Controller, 1, static_cast<std::uint8_t>(Com), u"");
            serial->SetPortFactory([sim = PortLine.get()] { return sim->MakePort(); });
            Channel = Controller.Add(std::move(serial));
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
    // No fault pending, nothing left waiting in the hub, every reply the line
    // owes sent (a late one included): the next operation starts from a
    // quiet line.
    void ClearFaults() {
        Transport->ClearFaults();
        Transport->ClearNoise();
        EXPECT_TRUE(Transport->WaitUntilQuiet()) << "the simulated line never fell quiet";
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
    std::unique_ptr<qorsim::PortLinkSim> PortLine;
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

// Where a transfer meets its fault: the line fault on reply LineReply of the
// line, the panel's own fault on its reply PanelReply (both counted from 0 at
// the start of the transfer). Straight on the line the two are the same
// reply; behind the hub the line carries the hub's flush, forward and fetch
// for each of the panel's requests.
struct FaultSpot {
    std::size_t LineReply = 0;
    std::size_t PanelReply = 0;
};

// Bends the transfer about to run with one fault of the catalogue at its
// spot: the replies before it pass unchanged.
template <class R>
void InjectAt(R& rig, const qorsim::CataloguedFault& fault, const FaultSpot& spot) {
    rig.ClearFaults();
    if (fault.Line) {
        for (std::size_t i = 0; i < spot.LineReply; ++i) rig.Transport->InjectFault({Fault::None});
        rig.Transport->InjectFault(*fault.Line);
    }
    if (fault.Device) {
        auto lock = rig.Transport->Lock();
        for (std::size_t i = 0; i < spot.PanelReply; ++i) rig.Model->Faults.Inject(ModelFault::None);
        rig.Model->Faults.Inject(*fault.Device);
    }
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

// The models the Pelna driver tests (and the fault table) run against, and
// what the driver must make of them.
namespace pelna {

using qorsim::PelnaLogRecord;
using qorsim::PelnaModel;

inline const TQoKey kCode = qorsim::CodeKey("1");

// A panel whose memory is a pattern everywhere (so a stray write shows), its
// image another pattern, with the master code at 8 and byte 15 set.
inline std::shared_ptr<PelnaModel> MakePelna(std::uint32_t id, std::uint8_t upgrade, std::uint8_t seed = 1) {
    auto model = std::make_shared<PelnaModel>(id, upgrade, kCode);
    for (std::size_t a = 0; a < model->State.Memory.size(); ++a)
        model->State.Memory[a] = static_cast<std::uint8_t>(0xA5 ^ a ^ (a >> 8));
    Bytes image = Pattern(model->ImageSize(), seed);
    std::copy(kCode.begin(), kCode.end(), image.begin() + 8);
    image[15] = 0x5F;
    model->SetImage(image);
    return model;
}

// The stream a program read must give: the family byte, then the image with
// the master code's bytes cleared.
inline Bytes ExpectedRead(const Bytes& image) {
    Bytes b{0x10};
    b.insert(b.end(), image.begin(), image.end());
    std::fill(b.begin() + 1 + 8, b.begin() + 1 + 15, 0);
    return b;
}

inline TQoEventMsg EventOf(std::uint32_t id, const PelnaLogRecord& r) {
    TQoEventMsg m;
    m.ID = id;
    m.Date = DeviceTimeToDateTime(r.Time);
    m.Code = r.Code;
    m.Arg1 = r.Arg1;
    m.Arg2 = r.Arg2;
    m.Arg3[0] = r.Loops;
    return m;
}

inline PelnaLogRecord Record(std::uint32_t n) {
    PelnaLogRecord r;
    r.Time = 1600000000u + 97 * n;
    r.Code = static_cast<std::uint8_t>(1 + n % 200);
    r.Arg1 = static_cast<std::uint8_t>(n);
    r.Arg2 = static_cast<std::uint8_t>(n >> 8);
    r.Loops = static_cast<std::uint8_t>(0x80 >> (n % 8));
    return r;
}

}  // namespace pelna

// The same for the Vistor driver.
namespace vistor {

using qorsim::VistorLogRecord;
using qorsim::VistorModel;

inline const TQoKey kCode = qorsim::CodeKey("1");

// A panel whose memory is a pattern everywhere (so a stray write shows) and
// whose image is another.
inline std::shared_ptr<VistorModel> MakeVistor(std::uint32_t id, std::uint8_t upgrade, std::uint8_t seed = 3) {
    auto model = std::make_shared<VistorModel>(id, upgrade, kCode);
    for (std::size_t a = 0; a < model->State.Memory.size(); ++a)
        model->State.Memory[a] = static_cast<std::uint8_t>(0x5A ^ a ^ (a >> 8));
    model->SetImage(Pattern(model->ImageSize(), seed));
    return model;
}

inline Bytes ExpectedRead(const Bytes& image) {
    Bytes b{0x18};
    b.insert(b.end(), image.begin(), image.end());
    return b;
}

inline VistorLogRecord Record(std::uint32_t n) {
    VistorLogRecord r;
    r.Time = 1500000000u + 61 * n;
    r.Code = static_cast<std::uint8_t>(1 + n % 250);
    r.Arg1 = static_cast<std::uint8_t>(n);
    r.Arg2 = static_cast<std::uint8_t>(n >> 8);
    r.Loops = {static_cast<std::uint8_t>(n), 0, 0, 0, 0, static_cast<std::uint8_t>(0x80 | n)};
    return r;
}

inline TQoEventMsg EventOf(std::uint32_t id, const VistorLogRecord& r) {
    TQoEventMsg m;
    m.ID = id;
    m.Date = DeviceTimeToDateTime(r.Time);
    m.Code = r.Code;
    m.Arg1 = r.Arg1;
    m.Arg2 = r.Arg2;
    m.Arg3 = r.Loops;
    return m;
}

}  // namespace vistor

}  // namespace paneltest
