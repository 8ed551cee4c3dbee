#pragma once
// A Hayes modem with a dial-up Sedra hub behind it, on a pseudo-terminal.
//
// In command mode the modem answers "0\r" to every AT command and, to "ATA",
// "10\r" (the hub is on the line), "3\r" (no carrier) or nothing, as set. On
// the line it checks each packet's sum and number (each number one more than
// the last of the call) and answers: a poll ("Z" 0xFF 0x55) with "D" and the
// next scripted batch of records, a node command ("K", long or short form)
// with an "O" reply. DTR dropped hangs up. The modem lines DSR and CTS reach
// the program through PortFactory(), a port over the real pseudo-terminal
// whose lines the test sets.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialPort.h"
#include "tests/sim/SimPty.h"

namespace qorsim {

using SedraRecord = std::array<std::uint8_t, 4>;

// Record builders: a group record (node, group address, class, kind, loops
// byte) and a node record (bits 4 and 5 of byte 0 set to kindBits).
SedraRecord SedraGroupRecord(int node, int address, int cls, int kind, int loops);
SedraRecord SedraNodeRecord(int node, int byte1, int cls, int kind, int byte3, int kindBits = 1);

class SedraHubSim {
public:
    enum class Answer { Connect, Refuse, Silent };
    enum class Fault { WrongSum, WrongNumber, ShortReply, Silent };

    struct Packet {
        std::vector<std::uint8_t> Data;
        std::uint8_t Number = 0;
        bool SumOk = true;
        bool NumberOk = true;
    };

    SedraHubSim();
    ~SedraHubSim();
    SedraHubSim(const SedraHubSim&) = delete;
    SedraHubSim& operator=(const SedraHubSim&) = delete;

    bool Ok() const { return FPty.Ok(); }
    const std::string& SlavePath() const { return FPty.SlavePath(); }
    // Ports over the pseudo-terminal that report this modem's DSR and CTS.
    qor::platform::SerialPortFactory PortFactory();

    void SetAnswer(Answer a);
    // The hub calls in now: the modem answers the "ATA" it left unanswered
    // (Answer::Silent) with "10\r", and the line is up.
    void CallIn();
    // AT commands that start so get no answer (the modem keeps silent).
    void SetSilentCommand(const std::string& prefix);
    void SetLines(bool dsr, bool cts);
    // The next poll replies carry these batches, one a poll; then "D" alone.
    void QueueRecords(const std::vector<SedraRecord>& records);
    // Raw data for the next poll reply instead of a batch.
    void QueueRawPollReply(const std::vector<std::uint8_t>& data);
    // The next count replies are bent so.
    void InjectFault(Fault f, int count = 1);
    // Result and code byte of the node command replies; firmware bytes.
    void SetCommandResult(std::uint8_t result, std::uint8_t code);
    void SetFirmware(std::uint8_t b3, std::uint8_t b4);

    // What came: AT command lines, packets, answered calls, polls.
    std::vector<std::string> Commands() const;
    std::vector<Packet> Packets() const;
    int Calls() const;
    int Polls() const;
    bool Connected() const;
    // Bytes the modem received, and the times the program changed DTR.
    std::size_t BytesIn() const;
    int DtrChanges() const;
    // The program holds the port open.
    bool PortOpen() const;
    // Waits until the modem has read every byte the program wrote so far
    // (nothing left in the line) and handled it.
    bool WaitQuiet(int timeoutMs = 10000) const;
    // Waits until pred holds (checked under the sim's state), at most timeoutMs.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000) const;

private:
    struct Lines;
    class LinePort;
    void Run();
    void HandleCommandByte(std::uint8_t b);
    void HandleDataBytes();
    // A call is up: packets from here on (under FLock).
    void GoOnLine();
    void Reply(std::uint8_t number, std::vector<std::uint8_t> data);

    Pty FPty;
    std::shared_ptr<Lines> FLines;
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    Answer FAnswer = Answer::Connect;
    std::string FSilentPrefix;
    std::size_t FBytesIn = 0;
    bool FOnLine = false;
    bool FHaveNumber = false;
    std::uint8_t FLastNumber = 0;
    std::string FLine;
    std::vector<std::uint8_t> FData;
    std::deque<std::vector<std::uint8_t>> FPollReplies;
    std::deque<Fault> FFaults;
    std::uint8_t FResult = 0, FCode = 0, FFw3 = 0x35, FFw4 = 95;
    std::vector<std::string> FCommands;
    std::vector<Packet> FPackets;
    int FCalls = 0;
    int FPolls = 0;
    std::atomic<long> FRounds{0};
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace qorsim
