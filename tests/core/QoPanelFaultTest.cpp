// Every transfer of the panel drivers (Pelna, Vistor), straight on the line
// and behind the hub, under every fault of the simulators' catalogue (served
// through an in-process port): the
// fault lands on a reply the transfer depends on, and the transfer ends as the
// catalogue says it must, with the exact result or with a clean failure
// (nothing read reported, nothing but whole blocks written, the driver's own
// state as it was).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "tests/core/PanelTestSupport.h"

using namespace paneltest;

namespace {

// One transfer as the table runs it: where its fault lands, how the panel
// and the driver are put back before each run, and what must hold after a
// success and after a failure.
struct Transfer {
    std::string Name;
    FaultSpot Spot;
    std::function<void()> Reset;
    std::function<bool()> Run;
    std::function<void()> ExpectExact;
    std::function<void()> ExpectClean;
    // Whether the panel's reply at the spot carries a result byte (a fault
    // that bends only the result has nothing to bend elsewhere).
    bool ResultAtSpot = false;
};

// One panel driver on its simulated panel.
class PanelSubject {
public:
    virtual ~PanelSubject() = default;
    virtual bool Open() const = 0;
    virtual void Inject(const qorsim::CataloguedFault& fault, const FaultSpot& spot) = 0;
    virtual void ClearFaults() = 0;
    // Faults injected that the transfer never met.
    virtual std::size_t PendingFaults() = 0;

    virtual std::vector<Transfer> ProgramRead() = 0;
    virtual std::vector<Transfer> ProgramWrite() = 0;
    virtual std::vector<Transfer> UserKeysAndMasterCode() = 0;
    virtual std::vector<Transfer> EventLog() = 0;
};

// What both subjects share: the rig and the panel's memory as it was.
template <class R, class M>
class RigSubject : public PanelSubject {
public:
    // The simulators answer in the driver's own thread, so whether a reply
    // is late or missing is the fault's doing alone, never the machine's load.
    RigSubject(std::shared_ptr<M> model, Path path) : Rig(std::move(model), path, Line::InProcess), P(*Rig.Panel) {}

    bool Open() const override { return Rig.Open; }
    void Inject(const qorsim::CataloguedFault& fault, const FaultSpot& spot) override { InjectAt(Rig, fault, spot); }
    void ClearFaults() override { Rig.ClearFaults(); }
    std::size_t PendingFaults() override {
        return Rig.Transport->PendingFaults() + Rig.With([](M& m) { return m.Faults.Pending(); });
    }

protected:
    Bytes Memory() {
        return Rig.With([](M& m) { return m.State.Memory; });
    }
    // The line reply of the panel's reply n: straight on the line, the same;
    // behind the hub, the fetch after its flush and forward.
    std::size_t LineReplyOf(std::size_t n) const { return Rig.BehindHub ? 3 * n + 2 : n; }
    FaultSpot Spot(std::size_t panelReply) const { return {LineReplyOf(panelReply), panelReply}; }

    R Rig;
    typename R::DriverType& P;
    Bytes Original = Memory();
};

// A log read that failed kept what it read before the failure: whole
// records, in order, from the newest.
void ExpectStartOfLog(const TQoMemoryStream& log, const Bytes& full) {
    ASSERT_LE(log.Size(), full.size());
    EXPECT_EQ(log.Size() % sizeof(TQoEventMsg), 0u);
    EXPECT_TRUE(std::equal(log.Bytes().begin(), log.Bytes().end(), full.begin()));
}

class PelnaSubject : public RigSubject<PelnaRig, qorsim::PelnaModel> {
public:
    // Revision 5: 1008 bytes in 16-byte blocks.
    static constexpr std::uint32_t kID = 0x10500043;
    explicit PelnaSubject(Path path) : RigSubject(pelna::MakePelna(kID, 0x05), path) {}

    std::vector<Transfer> ProgramRead() override {
        const Bytes expected = pelna::ExpectedRead(Rig.With([](qorsim::PelnaModel& m) { return m.Image(); }));
        // Identification, status, master mode opened, then the blocks.
        return {{"program read", Spot(4), [this] { FStream.Clear(); },
                 [this] {
                     FStream.WriteU8(0x42);  // whatever the stream held goes
                     return P.ReadProgram(&FStream, nullptr);
                 },
                 [this, expected] {
                     EXPECT_EQ(FStream.Bytes(), expected);
                     EXPECT_EQ(Memory(), Original);
                 },
                 [this] {
                     EXPECT_EQ(FStream.Size(), 0u);
                     EXPECT_EQ(Memory(), Original);
                 }}};
    }

    std::vector<Transfer> ProgramWrite() override {
        const Bytes changed = Pattern(1008, 99);
        Bytes expected = Original;
        std::copy(changed.begin() + 16, changed.end(), expected.begin() + 16);
        return {{"program write", Spot(3), [this] { Restore(); },
                 [this, changed] {
                     TQoMemoryStream stream = ProgramStream(0x10, changed);
                     return P.WriteProgram(&stream, nullptr);
                 },
                 [this, expected] { EXPECT_EQ(Memory(), expected); },
                 [this, expected] {
                     // Blocks written before the failure stay; nothing else moved.
                     const Bytes memory = Memory();
                     for (std::size_t a = 0; a < memory.size(); ++a)
                         ASSERT_TRUE(memory[a] == Original[a] || memory[a] == expected[a]) << a;
                     EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 16, Original.begin()));
                 }}};
    }

    std::vector<Transfer> UserKeysAndMasterCode() override {
        const std::size_t address = *PelnaUserKeyAddress(5, 5, 20);
        const TPelnaKey sentinel{{9, 9, 9, 9, 9, 9, 9}, 9};
        const TPelnaKey written{{1, 2, 3, 4, 5, 6, 7}, 8};
        const TQoKey next = qorsim::CodeKey("999");
        std::vector<Transfer> out;
        out.push_back({"user key read", Spot(1), [this, sentinel] { FKey = sentinel; },
                       [this] { return P.ReadUserKey(20, FKey); },
                       [this, address] {
                           EXPECT_TRUE(std::equal(FKey.Key.begin(), FKey.Key.end(), Original.begin() + address));
                           EXPECT_EQ(FKey.AreaMask, Original[address + 7]);
                       },
                       [this, sentinel] {
                           EXPECT_EQ(FKey.Key, sentinel.Key);
                           EXPECT_EQ(FKey.AreaMask, sentinel.AreaMask);
                       }});
        const auto restAsItWas = [this, address] {
            Bytes rest = Memory();
            std::copy_n(Original.begin() + address, 8, rest.begin() + address);
            EXPECT_EQ(rest, Original);
        };
        out.push_back({"user key write", Spot(1), [this] { Restore(); },
                       [this, written] { return P.WriteUserKey(20, written); },
                       [this, address, restAsItWas] {
                           const Bytes memory = Memory();
                           EXPECT_EQ(Bytes(memory.begin() + address, memory.begin() + address + 8),
                                     (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
                           restAsItWas();
                       },
                       restAsItWas});
        // Master mode opened (its reply carries a result), the byte after the
        // code read, then the code written into the panel's memory.
        for (std::size_t at : {0u, 1u, 2u}) {
            out.push_back({"master code, fault on reply " + std::to_string(at), Spot(at), [this] { Restore(); },
                           [this, next] { return P.WriteNewMasterCode(next); },
                           [this, next] {
                               const auto state = Rig.With([](qorsim::PelnaModel& m) { return m.State; });
                               EXPECT_EQ(P.MasterCode(), next);
                               EXPECT_EQ(state.MasterCode, next);
                               EXPECT_EQ(state.Memory[15], Original[15]);
                           },
                           [this] {
                               const auto state = Rig.With([](qorsim::PelnaModel& m) { return m.State; });
                               EXPECT_EQ(P.MasterCode(), pelna::kCode);
                               EXPECT_EQ(state.Memory[15], Original[15]);
                           },
                           at == 0});
        }
        return out;
    }

    std::vector<Transfer> EventLog() override {
        std::vector<TQoEventMsg> all;
        Rig.With([&](qorsim::PelnaModel& m) {
            for (std::uint32_t n = 0; n < 10; ++n) m.AddEvent(pelna::Record(n));
            return 0;
        });
        for (std::uint32_t n = 10; n-- > 0;) all.push_back(pelna::EventOf(kID, pelna::Record(n)));
        const Bytes full = LogBytes(all);
        // Status, identification, configuration, then the records from the newest.
        return {{"event log read", Spot(5), [this] { FLog.Clear(); }, [this] { return P.ReadEventLog(&FLog, nullptr); },
                 [this, full] { EXPECT_EQ(FLog.Bytes(), full); }, [this, full] { ExpectStartOfLog(FLog, full); }}};
    }

private:
    void Restore() {
        Rig.With([&](qorsim::PelnaModel& m) {
            m.State.Memory = Original;
            m.State.MasterCode = pelna::kCode;
            m.State.MasterMode = false;
            return 0;
        });
        P.SetMasterCode(pelna::kCode);
    }

    TQoMemoryStream FStream;
    TQoMemoryStream FLog;
    TPelnaKey FKey{};
};

class VistorSubject : public RigSubject<VistorRig, qorsim::VistorModel> {
public:
    // Revision 3: 3424 bytes in 32-byte blocks.
    static constexpr std::uint32_t kID = 0x18000055;
    explicit VistorSubject(Path path) : RigSubject(vistor::MakeVistor(kID, 0x03), path) {}

    std::vector<Transfer> ProgramRead() override {
        const Bytes expected = vistor::ExpectedRead(Rig.With([](qorsim::VistorModel& m) { return m.Image(); }));
        return {{"program read", Spot(4), [this] { FStream.Clear(); },
                 [this] {
                     FStream.WriteU8(0x42);
                     return P.ReadProgram(&FStream, nullptr);
                 },
                 [this, expected] {
                     EXPECT_EQ(FStream.Bytes(), expected);
                     EXPECT_EQ(Memory(), Original);
                 },
                 [this] {
                     EXPECT_EQ(FStream.Size(), 0u);
                     EXPECT_EQ(Memory(), Original);
                 }}};
    }

    std::vector<Transfer> ProgramWrite() override {
        const Bytes changed = Pattern(3424, 17);
        Bytes expected = Original;
        std::copy(changed.begin(), changed.end(), expected.begin());
        return {{"program write", Spot(3), [this] { Restore(); },
                 [this, changed] {
                     TQoMemoryStream stream = ProgramStream(0x18, changed);
                     return P.WriteProgram(&stream, nullptr);
                 },
                 [this, expected] { EXPECT_EQ(Memory(), expected); },
                 [this, expected] {
                     const Bytes memory = Memory();
                     for (std::size_t a = 0; a < memory.size(); ++a)
                         ASSERT_TRUE(memory[a] == Original[a] || memory[a] == expected[a]) << a;
                 }}};
    }

    std::vector<Transfer> UserKeysAndMasterCode() override {
        static constexpr std::size_t at = 1368 + 16 * 9;  // key 10
        const TVistorUserKey sentinel{{9, 9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9}, {9, 9, 9}};
        const TVistorUserKey written{{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13}, {14, 15, 16}};
        const TQoKey next = qorsim::CodeKey("777");
        std::vector<Transfer> out;
        out.push_back({"user key read", Spot(1), [this, sentinel] { FKey = sentinel; },
                       [this] { return P.ReadUserKey(10, FKey); },
                       [this] {
                           EXPECT_TRUE(std::equal(FKey.Key.begin(), FKey.Key.end(), Original.begin() + at));
                           EXPECT_TRUE(std::equal(FKey.ACS.begin(), FKey.ACS.end(), Original.begin() + at + 13));
                       },
                       [this, sentinel] {
                           EXPECT_EQ(FKey.Key, sentinel.Key);
                           EXPECT_EQ(FKey.ZoneMask, sentinel.ZoneMask);
                           EXPECT_EQ(FKey.ACS, sentinel.ACS);
                       }});
        const auto restAsItWas = [this] {
            Bytes rest = Memory();
            std::copy_n(Original.begin() + at, 16, rest.begin() + at);
            EXPECT_EQ(rest, Original);
        };
        out.push_back({"user key write", Spot(1), [this] { Restore(); },
                       [this, written] { return P.WriteUserKey(10, written); },
                       [this, restAsItWas] {
                           const Bytes memory = Memory();
                           for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(memory[at + i], i + 1);
                           restAsItWas();
                       },
                       restAsItWas});
        out.push_back({"master code", Spot(0), [this] { Restore(); },
                       [this, next] { return P.WriteNewMasterCode(next); },
                       [this, next] {
                           EXPECT_EQ(P.MasterCode(), next);
                           EXPECT_EQ(Rig.With([](qorsim::VistorModel& m) { return m.State.MasterCode; }), next);
                       },
                       // The panel may have taken the code before its reply was
                       // lost; the driver keeps the one it knows works.
                       [this] { EXPECT_EQ(P.MasterCode(), vistor::kCode); }, true});
        return out;
    }

    std::vector<Transfer> EventLog() override {
        std::vector<TQoEventMsg> all;
        Rig.With([&](qorsim::VistorModel& m) {
            for (std::uint32_t n = 0; n < 12; ++n) m.AddEvent(vistor::Record(n));
            return 0;
        });
        for (std::uint32_t n = 12; n-- > 0;) all.push_back(vistor::EventOf(kID, vistor::Record(n)));
        const Bytes full = LogBytes(all);
        // Status, identification, then the records from the newest.
        return {{"event log read", Spot(4), [this] { FLog.Clear(); }, [this] { return P.ReadEventLog(&FLog, nullptr); },
                 [this, full] { EXPECT_EQ(FLog.Bytes(), full); }, [this, full] { ExpectStartOfLog(FLog, full); }}};
    }

private:
    void Restore() {
        Rig.With([&](qorsim::VistorModel& m) {
            m.State.Memory = Original;
            m.State.MasterCode = vistor::kCode;
            return 0;
        });
        P.SetMasterCode(vistor::kCode);
    }

    TQoMemoryStream FStream;
    TQoMemoryStream FLog;
    TVistorUserKey FKey{};
};

enum class Panel { Pelna, Vistor };
using Subject = std::tuple<Panel, Path>;

std::string SubjectName(const testing::TestParamInfo<Subject>& info) {
    return std::string(std::get<0>(info.param) == Panel::Pelna ? "Pelna" : "Vistor") +
           PathName(std::get<1>(info.param));
}

class PanelFaults : public testing::TestWithParam<Subject> {
protected:
    void SetUp() override {
        const Path path = std::get<1>(GetParam());
        if (std::get<0>(GetParam()) == Panel::Pelna) S = std::make_unique<PelnaSubject>(path);
        else S = std::make_unique<VistorSubject>(path);
        ASSERT_TRUE(S->Open());
    }

    // Each transfer under each fault of the catalogue: the fault is met, and
    // the transfer ends as the catalogue says.
    void UnderEveryFault(const std::vector<Transfer>& transfers) {
        for (const Transfer& t : transfers) {
            for (const qorsim::CataloguedFault& fault : qorsim::FaultCatalogue()) {
                if (fault.NeedsResult && !t.ResultAtSpot) continue;
                SCOPED_TRACE(t.Name + " under " + fault.Name);
                t.Reset();
                S->Inject(fault, t.Spot);
                const bool ok = t.Run();
                EXPECT_EQ(S->PendingFaults(), 0u) << "the fault never reached the transfer";
                S->ClearFaults();
                EXPECT_EQ(ok, fault.Expected == qorsim::FaultOutcome::Exact);
                if (ok) t.ExpectExact();
                else t.ExpectClean();
            }
            S->ClearFaults();
            t.Reset();
        }
    }

    std::unique_ptr<PanelSubject> S;
};

TEST_P(PanelFaults, ProgramRead) { UnderEveryFault(S->ProgramRead()); }
TEST_P(PanelFaults, ProgramWrite) { UnderEveryFault(S->ProgramWrite()); }
TEST_P(PanelFaults, UserKeysAndMasterCode) { UnderEveryFault(S->UserKeysAndMasterCode()); }
TEST_P(PanelFaults, EventLog) { UnderEveryFault(S->EventLog()); }

INSTANTIATE_TEST_SUITE_P(Panels, PanelFaults,
                         testing::Combine(testing::Values(Panel::Pelna, Panel::Vistor),
                                          testing::Values(Path::Direct, Path::BehindHub)),
                         SubjectName);

}  // namespace
