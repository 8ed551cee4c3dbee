// The event-log read of every driver (Pelna, Vistor, hub) against one table,
// each straight on a pseudo-terminal with its simulated device: the log ends
// at an empty record, after the request past the oldest record (answered
// empty or not at all), and a read that fails midway returns false with the
// records read before the failure in the stream, newest first.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/core/HubTestSupport.h"
#include "tests/core/PanelTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qorsim::ModelFault;

// The fields every device's record k carries (the drivers add the rest).
struct RecordFields {
    std::uint32_t Time;
    std::uint8_t Code, Arg1, Arg2, Loop;
};
RecordFields FieldsOf(std::uint32_t k) {
    return {1500000000u + 59 * k, static_cast<std::uint8_t>(10 + k), static_cast<std::uint8_t>(k),
            static_cast<std::uint8_t>(200 - k), static_cast<std::uint8_t>(1u << (k % 8))};
}

TQoEventMsg MessageOf(std::uint32_t id, std::uint32_t k) {
    const RecordFields f = FieldsOf(k);
    TQoEventMsg m;
    m.ID = id;
    m.Date = DeviceTimeToDateTime(f.Time);
    m.Code = f.Code;
    m.Arg1 = f.Arg1;
    m.Arg2 = f.Arg2;
    m.Arg3[0] = f.Loop;
    return m;
}

// One driver on its simulated device.
class LogSubject {
public:
    virtual ~LogSubject() = default;
    // The device's log holds records 0 (oldest) to n - 1 (newest), no
    // faults pending.
    virtual void Fill(std::uint32_t n) = 0;
    // Fault f on reply `reply` of the next read, counted from 0 (the status).
    virtual void FaultOnReply(std::size_t reply, ModelFault f) = 0;
    // Replies of a read before its first log request.
    virtual std::size_t RepliesBeforeLog() const = 0;
    virtual bool Read(TQoMemoryStream& log) = 0;
    // The message the driver delivers for record k.
    virtual TQoEventMsg Expected(std::uint32_t k) const = 0;
    // Whether the log ends with a request past its oldest record (a ring
    // has none: the place after the oldest is a place like any other).
    virtual bool AsksPastOldest() const = 0;

protected:
    template <class M>
    static void Inject(M& model, std::size_t reply, ModelFault f) {
        for (std::size_t i = 0; i < reply; ++i) model.Faults.Inject(ModelFault::None);
        model.Faults.Inject(f);
    }
};

class PelnaSubject : public LogSubject {
public:
    void Fill(std::uint32_t n) override {
        Rig.With([n](qorsim::PelnaModel& m) {
            m.Faults.Clear();
            m.Ring().assign(m.Ring().size(), qorsim::PelnaLogRecord{});
            m.Pelna.Logged = false;
            m.State.Status.LogNum = 0;
            for (std::uint32_t k = 0; k < n; ++k) {
                const RecordFields f = FieldsOf(k);
                m.AddEvent({f.Time, f.Code, f.Arg1, f.Arg2, f.Loop});
            }
            return 0;
        });
    }
    void FaultOnReply(std::size_t reply, ModelFault f) override {
        Rig.With([&](qorsim::PelnaModel& m) { return Inject(m, reply, f), 0; });
    }
    // Status, identification, configuration.
    std::size_t RepliesBeforeLog() const override { return 3; }
    bool Read(TQoMemoryStream& log) override { return Rig.Panel->ReadEventLog(&log, nullptr); }
    TQoEventMsg Expected(std::uint32_t k) const override { return MessageOf(kID, k); }
    bool AsksPastOldest() const override { return false; }

    static constexpr std::uint32_t kID = 0x10500071;
    paneltest::PelnaRig Rig{std::make_shared<qorsim::PelnaModel>(kID, 0x05), paneltest::Path::Direct};
};

class VistorSubject : public LogSubject {
public:
    void Fill(std::uint32_t n) override {
        Rig.With([n](qorsim::VistorModel& m) {
            m.Faults.Clear();
            m.Ring().assign(m.Ring().size(), qorsim::VistorLogRecord{});
            m.State.Status.LogNum = 0;
            for (std::uint32_t k = 0; k < n; ++k) {
                const RecordFields f = FieldsOf(k);
                m.AddEvent({f.Time, f.Code, f.Arg1, f.Arg2, {f.Loop, 0, 0, 0, 0, 0}});
            }
            return 0;
        });
    }
    void FaultOnReply(std::size_t reply, ModelFault f) override {
        Rig.With([&](qorsim::VistorModel& m) { return Inject(m, reply, f), 0; });
    }
    // Status, identification.
    std::size_t RepliesBeforeLog() const override { return 2; }
    bool Read(TQoMemoryStream& log) override { return Rig.Panel->ReadEventLog(&log, nullptr); }
    TQoEventMsg Expected(std::uint32_t k) const override { return MessageOf(kID, k); }
    bool AsksPastOldest() const override { return true; }

    static constexpr std::uint32_t kID = 0x18000072;
    paneltest::VistorRig Rig{std::make_shared<qorsim::VistorModel>(kID, 0x03), paneltest::Path::Direct};
};

class HubSubject : public LogSubject {
public:
    void Fill(std::uint32_t n) override {
        Rig.WithModel([n](qorsim::HubDeviceModel& m) {
            m.Faults.Clear();
            m.Device.Log.clear();
            for (std::uint32_t k = 0; k < n; ++k) {
                const RecordFields f = FieldsOf(k);
                m.Device.Log.push_back({kSource, f.Time, f.Code, f.Arg1, f.Arg2, {f.Loop, 0, 0, 0, 0, 0}});
            }
        });
    }
    void FaultOnReply(std::size_t reply, ModelFault f) override {
        Rig.WithModel([&](qorsim::HubDeviceModel& m) { Inject(m, reply, f); });
    }
    // Status, identification.
    std::size_t RepliesBeforeLog() const override { return 2; }
    bool Read(TQoMemoryStream& log) override { return Rig.Hub->ReadEventLog(&log, nullptr); }
    // A hub's record carries its source number in place of a device ID.
    TQoEventMsg Expected(std::uint32_t k) const override { return MessageOf(kSource, k); }
    bool AsksPastOldest() const override { return true; }

    static constexpr std::uint8_t kSource = 7;
    hubtest::HubRig Rig;
};

enum class Driver { Pelna, Vistor, Hub };

std::string DriverName(Driver d) {
    switch (d) {
        case Driver::Pelna: return "Pelna";
        case Driver::Vistor: return "Vistor";
        case Driver::Hub: return "Hub";
    }
    return "Unknown";
}
void PrintTo(Driver d, std::ostream* os) { *os << DriverName(d); }

std::unique_ptr<LogSubject> Make(Driver d) {
    switch (d) {
        case Driver::Pelna: return std::make_unique<PelnaSubject>();
        case Driver::Vistor: return std::make_unique<VistorSubject>();
        case Driver::Hub: return std::make_unique<HubSubject>();
    }
    return nullptr;
}

Bytes LogBytes(const LogSubject& s, std::uint32_t records, std::uint32_t kept) {
    TQoMemoryStream out;
    for (std::uint32_t i = 0; i < kept; ++i) WriteEventMsg(out, s.Expected(records - 1 - i));
    return out.Bytes();
}

class EventLogRead : public testing::TestWithParam<Driver> {};

TEST_P(EventLogRead, EndsAtTheLogsEndAndKeepsWhatWasReadBeforeAFailure) {
    enum class Outcome { Ok, Fails, OkPastOldest };
    struct Case {
        const char* Name;
        std::uint32_t Records;
        std::optional<std::pair<std::size_t, ModelFault>> Fault;  // log request index, fault
        Outcome Result;
        std::uint32_t Kept;  // newest records in the stream afterwards
    };
    using F = ModelFault;
    const Case cases[] = {
        {"a whole log", 4, std::nullopt, Outcome::Ok, 4},
        {"an empty log", 0, std::nullopt, Outcome::Ok, 0},
        {"the newest record unanswered", 4, {{0, F::Silent}}, Outcome::Fails, 0},
        {"a record midway unanswered: the newer ones stay", 4, {{2, F::Silent}}, Outcome::Fails, 2},
        {"a short record midway", 4, {{1, F::Short}}, Outcome::Fails, 1},
        {"the oldest record with a wrong echo", 4, {{3, F::WrongEcho}}, Outcome::Fails, 3},
        // Past the oldest record: the end of the log where the device is
        // asked past it, an unreadable place of the ring otherwise.
        {"nothing after the oldest record", 4, {{4, F::Silent}}, Outcome::OkPastOldest, 4},
    };
    const std::unique_ptr<LogSubject> subject = Make(GetParam());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        subject->Fill(c.Records);
        if (c.Fault) subject->FaultOnReply(subject->RepliesBeforeLog() + c.Fault->first, c.Fault->second);
        const bool ok = c.Result == Outcome::Ok || (c.Result == Outcome::OkPastOldest && subject->AsksPastOldest());
        TQoMemoryStream log;
        log.WriteBuffer("stale", 5);
        EXPECT_EQ(subject->Read(log), ok);
        EXPECT_EQ(log.Bytes(), LogBytes(*subject, c.Records, c.Kept));
        EXPECT_EQ(log.Position(), 0u);
    }
    // No log to read at all (the status is not answered): an empty stream.
    subject->Fill(3);
    subject->FaultOnReply(0, F::Silent);
    TQoMemoryStream log;
    log.WriteBuffer("stale", 5);
    EXPECT_FALSE(subject->Read(log));
    EXPECT_EQ(log.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, EventLogRead, testing::Values(Driver::Pelna, Driver::Vistor, Driver::Hub),
                         [](const testing::TestParamInfo<Driver>& info) { return DriverName(info.param); });

}  // namespace
