/*
 * Simulates a dialled hub on a pseudo-terminal. The program reaches it through LinePort, which
 * wraps a real serial port but takes DSR and CTS from the test and reports DTR drops through a
 * shared Lines block. Run reads the line in rounds, handling text commands ended by CR until an
 * answered ATA or CallIn puts it on line. After that it parses packets of start byte, length,
 * number, data and sum, and answers polls and 'K' commands. Test setters and queries share FLock
 * with Run, and WaitFor wakes on each new round.
 */
#include "tests/sim/receivers/SimSedraHub.h"

#include <sys/ioctl.h>

#include <chrono>

namespace qorsim {

SedraRecord SedraGroupRecord(int node, int address, int cls, int kind, int loops) {
    // Byte 2 packs class and kind as nibbles: class 3, kind 5 gives 0x35.
    return {static_cast<std::uint8_t>(node & 0x0F), static_cast<std::uint8_t>(address),
            static_cast<std::uint8_t>(((cls & 0x0F) << 4) | (kind & 0x0F)), static_cast<std::uint8_t>(loops)};
}

SedraRecord SedraNodeRecord(int node, int byte1, int cls, int kind, int byte3, int kindBits) {
    // kindBits take bits 4-5 of byte 0: node 2 with kindBits 1 gives 0x12.
    return {static_cast<std::uint8_t>((node & 0x0F) | ((kindBits & 3) << 4)), static_cast<std::uint8_t>(byte1),
            static_cast<std::uint8_t>(((cls & 0x0F) << 4) | (kind & 0x0F)), static_cast<std::uint8_t>(byte3)};
}

// The modem lines the test sets, and DTR as the program drives it.
struct SedraHubSim::Lines {
    // Guards these fields between the test, Run and any LinePort. Run takes it before FLock, never
    // the other way round.
    std::mutex Lock;
    bool Dsr = true;
    bool Cts = true;
    // Run clears it on its next round, and in doing so takes the hub off line.
    bool HangUp = false;  // DTR was dropped: the modem leaves the line
    int DtrChanges = 0;
    bool PortOpen = false;
};

// A port over the real pseudo-terminal whose modem lines are the sim's.
class SedraHubSim::LinePort final : public qor::platform::SerialPort {
public:
    explicit LinePort(std::shared_ptr<Lines> lines)
        : FInner(qor::platform::CreateSerialPort()), FLines(std::move(lines)) {}

    bool Open(const std::string& path) override {
        const bool ok = FInner->Open(path);
        std::lock_guard<std::mutex> g(FLines->Lock);
        // Records the last open's result, not only successes.
        FLines->PortOpen = ok;
        return ok;
    }
    void Close() override {
        FInner->Close();
        std::lock_guard<std::mutex> g(FLines->Lock);
        FLines->PortOpen = false;
    }
    bool IsOpen() const override { return FInner->IsOpen(); }
    bool SetLine(unsigned baud, qor::platform::Parity parity) override { return FInner->SetLine(baud, parity); }
    bool SetParity(qor::platform::Parity parity) override { return FInner->SetParity(parity); }
    // Only DTR reaches the simulated modem; the second line is ignored.
    bool SetModemLines(bool dtr, bool) override { return SetDtr(dtr); }
    bool SetDtr(bool on) override {
        std::lock_guard<std::mutex> g(FLines->Lock);
        // Every drop sets HangUp, even when DTR was already off. DtrChanges counts only real
        // changes, and FDtr starts off, so the first SetDtr(true) counts one.
        if (!on) FLines->HangUp = true;
        if (on != FDtr) ++FLines->DtrChanges;
        FDtr = on;
        return FInner->IsOpen();
    }
    bool ReadModemStatus(qor::platform::ModemStatus& status) override {
        // The test's DSR and CTS are reported only while the inner port is open.
        if (!FInner->IsOpen()) return false;
        std::lock_guard<std::mutex> g(FLines->Lock);
        status = {};
        status.Dsr = FLines->Dsr;
        status.Cts = FLines->Cts;
        status.Dtr = FDtr;
        return true;
    }
    bool Purge() override { return FInner->Purge(); }
    bool Drain() override { return FInner->Drain(); }
    std::size_t Write(const std::uint8_t* data, std::size_t count, int timeoutMs) override {
        return FInner->Write(data, count, timeoutMs);
    }
    // Passed on whole, so that a stop ends a write under way as the real
    // port's does (the default would only look at the stop first).
    std::size_t WriteUnless(const qor::platform::StopToken& stop, const std::uint8_t* data, std::size_t count,
                            int timeoutMs) override {
        return FInner->WriteUnless(stop, data, count, timeoutMs);
    }
    std::size_t Read(std::uint8_t* data, std::size_t count, int totalMs, int intervalMs) override {
        return FInner->Read(data, count, totalMs, intervalMs);
    }
    std::size_t InputCount() override { return FInner->InputCount(); }
    qor::platform::WaitResult WaitInput(const qor::platform::StopToken& stop, int timeoutMs) override {
        return FInner->WaitInput(stop, timeoutMs);
    }
    void SpinWaitMicros(unsigned micros) override { FInner->SpinWaitMicros(micros); }

private:
    std::unique_ptr<qor::platform::SerialPort> FInner;
    std::shared_ptr<Lines> FLines;
    bool FDtr = false;
};

SedraHubSim::SedraHubSim() : FLines(std::make_shared<Lines>()) {
    // Without a pseudo-terminal no thread starts, and the destructor then has nothing to join.
    if (FPty.Ok()) FThread = std::thread([this] { Run(); });
}

SedraHubSim::~SedraHubSim() {
    FStop = true;
    // Run checks FStop every round; its read times out after 20 ms, so the join waits about one
    // round.
    if (FThread.joinable()) FThread.join();
}

qor::platform::SerialPortFactory SedraHubSim::PortFactory() {
    auto lines = FLines;
    // The factory holds its own share of the lines, so ports made later stay tied to this
    // simulator's modem state.
    return [lines] { return std::make_unique<LinePort>(lines); };
}

void SedraHubSim::SetAnswer(Answer a) {
    std::lock_guard<std::mutex> g(FLock);
    FAnswer = a;
}

void SedraHubSim::CallIn() {
    std::lock_guard<std::mutex> g(FLock);
    // An unprompted call: the same text and going on line as an ATA answered with Connect.
    FPty.Write({'1', '0', '\r'});
    GoOnLine();
}

void SedraHubSim::SetLines(bool dsr, bool cts) {
    std::lock_guard<std::mutex> g(FLines->Lock);
    FLines->Dsr = dsr;
    FLines->Cts = cts;
}

void SedraHubSim::QueueRecords(const std::vector<SedraRecord>& records) {
    // An empty list gives just 'D', the same as the default poll reply.
    std::vector<std::uint8_t> data{'D'};
    for (const auto& r : records) data.insert(data.end(), r.begin(), r.end());
    QueueRawPollReply(data);
}

void SedraHubSim::QueueRawPollReply(const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> g(FLock);
    FPollReplies.push_back(data);
}

void SedraHubSim::InjectFault(Fault f, int count) {
    std::lock_guard<std::mutex> g(FLock);
    // Each copy is used up by one Reply, in order, whatever that reply is.
    for (int i = 0; i < count; ++i) FFaults.push_back(f);
}

void SedraHubSim::SetCommandResult(std::uint8_t result, std::uint8_t code) {
    std::lock_guard<std::mutex> g(FLock);
    FResult = result;
    FCode = code;
}

void SedraHubSim::SetFirmware(std::uint8_t b3, std::uint8_t b4) {
    std::lock_guard<std::mutex> g(FLock);
    FFw3 = b3;
    FFw4 = b4;
}

std::vector<std::string> SedraHubSim::Commands() const {
    std::lock_guard<std::mutex> g(FLock);
    return FCommands;
}

std::vector<SedraHubSim::Packet> SedraHubSim::Packets() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPackets;
}

int SedraHubSim::Calls() const {
    std::lock_guard<std::mutex> g(FLock);
    return FCalls;
}

int SedraHubSim::Polls() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPolls;
}

bool SedraHubSim::Connected() const {
    std::lock_guard<std::mutex> g(FLock);
    return FOnLine;
}

void SedraHubSim::SetSilentCommand(const std::string& prefix) {
    std::lock_guard<std::mutex> g(FLock);
    FSilentPrefix = prefix;
}

std::size_t SedraHubSim::BytesIn() const {
    std::lock_guard<std::mutex> g(FLock);
    return FBytesIn;
}

int SedraHubSim::DtrChanges() const {
    std::lock_guard<std::mutex> g(FLines->Lock);
    return FLines->DtrChanges;
}

bool SedraHubSim::PortOpen() const {
    std::lock_guard<std::mutex> g(FLines->Lock);
    return FLines->PortOpen;
}

bool SedraHubSim::WaitQuiet(int timeoutMs) const {
    // Two whole rounds of the reader after the line was seen empty: the
    // bytes read before it are handled.
    int pending = 1;
    long rounds = -1;
    return WaitFor(
        [&] {
            // The bytes the program wrote that Run has not yet read. If the ioctl fails, the wait
            // ends as if quiet.
            if (ioctl(FPty.Master(), FIONREAD, &pending) != 0) return true;
            if (pending > 0) {
                rounds = -1;
                return false;
            }
            if (rounds < 0) rounds = FRounds.load();
            // Two full rounds after the line was seen empty, so bytes taken by a read under way
            // have been handled too.
            return FRounds.load() >= rounds + 2;
        },
        timeoutMs);
}

bool SedraHubSim::WaitFor(const std::function<bool()>& pred, int timeoutMs) const {
    // Looked at again after each round of the simulator (a read of the line
    // and what it answered), not after a clock's tick.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        long seen = 0;
        {
            std::lock_guard<std::mutex> g(FLock);
            seen = FRounds;
        }
        // pred runs without FLock, so it may call Commands, Packets and the other queries.
        if (pred()) return true;
        std::unique_lock<std::mutex> g(FLock);
        // Wakes on a new round, not on a clock. At the deadline pred gets one last look.
        if (!FChanged.wait_until(g, end, [&] { return FRounds != seen; })) {
            g.unlock();
            return pred();
        }
    }
}

void SedraHubSim::Run() {
    while (!FStop) {
        {
            std::lock_guard<std::mutex> g(FLock);
            // The round is counted before the read, so a waiter that saw round n knows a full
            // read-and-handle has passed by round n+2.
            ++FRounds;
        }
        FChanged.notify_all();
        const std::vector<std::uint8_t> in = FPty.Read(20);
        {
            std::lock_guard<std::mutex> l(FLines->Lock);
            // A DTR drop takes the hub off line and discards any half-read packet or command text.
            if (FLines->HangUp) {
                FLines->HangUp = false;
                std::lock_guard<std::mutex> g(FLock);
                FOnLine = false;
                FData.clear();
                FLine.clear();
            }
        }
        if (in.empty()) continue;
        std::lock_guard<std::mutex> g(FLock);
        FBytesIn += in.size();
        for (const std::uint8_t b : in) {
            // FOnLine is checked per byte, so bytes after "ATA" CR in the same read already go to
            // the packet buffer.
            if (FOnLine) FData.push_back(b);
            else HandleCommandByte(b);
        }
        if (FOnLine) HandleDataBytes();
    }
}

void SedraHubSim::HandleCommandByte(std::uint8_t b) {
    if (b == '\n') return;
    if (b != '\r') {
        // Text beyond 256 characters is dropped until the CR.
        if (FLine.size() < 256) FLine.push_back(static_cast<char>(b));
        return;
    }
    const std::string line = FLine;
    FLine.clear();
    if (line.empty()) return;
    FCommands.push_back(line);
    // rfind at 0 is a prefix test. A matching command is recorded but gets no answer at all.
    if (!FSilentPrefix.empty() && line.rfind(FSilentPrefix, 0) == 0) return;
    if (line.rfind("ATA", 0) != 0) {
        // Every command other than ATA gets "0" CR.
        FPty.Write({'0', '\r'});
        return;
    }
    switch (FAnswer) {
        case Answer::Connect:
            FPty.Write({'1', '0', '\r'});
            GoOnLine();
            break;
        case Answer::Refuse: FPty.Write({'3', '\r'}); break;
        case Answer::Silent: break;
    }
}

void SedraHubSim::GoOnLine() {
    FOnLine = true;
    // The first packet after a call may carry any number.
    FHaveNumber = false;
    FData.clear();
    ++FCalls;
}

void SedraHubSim::HandleDataBytes() {
    for (;;) {
        // Skip to a start byte; wait for the whole packet.
        while (!FData.empty() && FData[0] != 0x01) FData.erase(FData.begin());
        if (FData.size() < 2) return;
        // A packet is l + 2 bytes: start, length l, number, l - 2 data bytes and the sum. A poll
        // is 01 05 n 'Z' FF 55 sum.
        const std::size_t l = FData[1];
        if (l < 2) {
            // A length under 2 cannot hold the number, so only the start byte is dropped and the
            // search resumes.
            FData.erase(FData.begin());
            continue;
        }
        if (FData.size() < l + 2) return;
        Packet p;
        p.Number = FData[2];
        p.Data.assign(FData.begin() + 3, FData.begin() + static_cast<std::ptrdiff_t>(l + 1));
        unsigned sum = 0;
        // The low byte of length, number and data. For the poll with number 0 this is 05 + 00 + 5A
        // + FF + 55 = 0x1B3, so the sum byte is B3.
        for (std::size_t i = 1; i <= l; ++i) sum += FData[i];
        p.SumOk = static_cast<std::uint8_t>(sum) == FData[l + 1];
        // Numbers must count up by one, wrapping 0xFF to 0x00. A broken packet's number still
        // becomes the last one.
        p.NumberOk = !FHaveNumber || p.Number == static_cast<std::uint8_t>(FLastNumber + 1);
        FHaveNumber = true;
        FLastNumber = p.Number;
        FData.erase(FData.begin(), FData.begin() + static_cast<std::ptrdiff_t>(l + 2));
        FPackets.push_back(p);
        if (!p.SumOk) continue;  // a broken packet gets no answer

        const auto& d = p.Data;
        if (d.size() == 3 && d[0] == 'Z' && d[1] == 0xFF && d[2] == 0x55) {
            ++FPolls;
            std::vector<std::uint8_t> reply{'D'};
            // The queued replies are used in order; without one the poll gets a bare 'D'.
            if (!FPollReplies.empty()) {
                reply = FPollReplies.front();
                FPollReplies.pop_front();
            }
            Reply(p.Number, reply);
        } else if ((d.size() == 5 || d.size() == 4) && d[0] == 'K') {
            const bool longForm = d.size() == 5;
            // The long form carries the command in data byte 2, the short form in the low nibble
            // of byte 1. The echo keeps byte 1's high nibble, so short 'K' 0x37 echoes 0x37.
            const std::uint8_t command = longForm ? d[2] : static_cast<std::uint8_t>(d[1] & 0x0F);
            const std::uint8_t echo = static_cast<std::uint8_t>((d[1] & 0xF0) | (command & 0x0F));
            if (command == 7) Reply(p.Number, {'O', echo, 0, FFw3, FFw4});
            else Reply(p.Number, {'O', echo, FResult, FCode});
        }
    }
}

void SedraHubSim::Reply(std::uint8_t number, std::vector<std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size() + 4);
    out.push_back(0x01);
    // The length counts itself and the number along with the data, matching the l of a received
    // packet.
    out.push_back(static_cast<std::uint8_t>(data.size() + 2));
    out.push_back(number);
    for (const std::uint8_t b : data) out.push_back(b);
    unsigned sum = 0;
    for (std::size_t i = 1; i < out.size(); ++i) sum += out[i];
    out.push_back(static_cast<std::uint8_t>(sum));
    if (!FFaults.empty()) {
        const Fault f = FFaults.front();
        FFaults.pop_front();
        switch (f) {
            // The sum is already computed, so WrongNumber also leaves the sum off. ShortReply
            // drops the sum and the last data byte.
            case Fault::WrongSum: out.back() = static_cast<std::uint8_t>(out.back() + 1); break;
            case Fault::WrongNumber: out[2] = static_cast<std::uint8_t>(out[2] + 1); break;
            case Fault::ShortReply: out.resize(out.size() - 2); break;
            case Fault::Silent: return;
        }
    }
    FPty.Write(out);
}

}  // namespace qorsim
