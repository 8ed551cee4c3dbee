#pragma once
// The Sedra channel's line: the COM port at 2400 baud 8N1, the modem
// dialogue that answers the hub's call, the packet exchange and the node
// commands, with the line's lock, packet number and command number.
//
// Every wait ends at once when the stop of the line's session is signalled:
// the pauses, the reads and the writes (they wait on the port and the stop
// together) and the wait for the modem's answer after "ATA", which otherwise
// has no time limit. So a line that takes no bytes holds up a switch-off no
// longer than one that answers. Each opening of the line makes a stop of its
// own for that session, never cleared: a stop given to one session is never
// lost to the next one's opening, and a wait takes its session's stop when
// it begins. Once the stop is signalled nothing more reaches the modem: every
// write and every DTR change checks it under a small lock that BeginStop
// takes after signalling it, so a step either went out before the stop or
// not at all, and a write under way stops where the stop found it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SerialPort.h"
#include "platform/StopToken.h"
#include "receivers/QoRxHost.h"
#include "receivers/sedra/QoSedraPacket.h"

// The pauses of a Sedra channel, in milliseconds.
struct TSedraPauses {
    unsigned ExchangeMs = kSedraDefaultPauseMs;  // before the reply of an exchange is read
    unsigned PollMs = kSedraDefaultPauseMs;      // between two polls
    unsigned AnswerMs = kSedraDefaultPauseMs;    // after a failed answer
};

class TQoSedraModemLink {
public:
    using TPortFactory = qor::platform::SerialPortFactory;

    TQoSedraModemLink() = default;
    ~TQoSedraModemLink();
    TQoSedraModemLink(const TQoSedraModemLink&) = delete;
    TQoSedraModemLink& operator=(const TQoSedraModemLink&) = delete;

    // Where the port object comes from (a real port when unset).
    void SetPortFactory(TPortFactory factory);
    TSedraPauses Pauses() const;
    void SetPauses(const TSedraPauses& pauses);

    // Opens COM port comNumber at 2400 baud 8N1 without flow control, both
    // queues purged; the packet number starts at 0, the command number at 1,
    // and the session has a stop of its own, not signalled. False when the
    // port does not open, a step fails or the stop cannot be made.
    bool Open(std::uint8_t comNumber);
    // Closes the port, under the lock (an exchange in progress ends first).
    void Close();
    bool IsOpen() const { return FOpen.load(); }

    // Signals the stop of the session the line is open for, which ends
    // every wait of that session (a write under way included), and refuses
    // every later step of the line. Returns once no write or DTR change is
    // under way, which the stop has cut short. The channel calls it under
    // the receiver lock, for the session its switch-off ends.
    void BeginStop();
    // The stop was signalled (and the line not opened again since).
    bool Stopping() const { return FStopping.load(); }
    // Waits ms; false at once when the stop is signalled.
    bool Pause(unsigned ms) const;

    // The receiver lock (RxTreeLock()), which the channel's tree and events
    // share with every other channel. The line's exchanges do not take it:
    // they take the line's own lock, so a modem's round trip never holds up
    // the other channels.
    TRxLock& Lock() const { return FLock; }
    std::uint8_t PackNum() const { return FPackNum.load(); }
    std::uint8_t CmdNum() const { return FCmdNum.load(); }

    // Writes count bytes of buf (at most bufSize); count becomes the number
    // written. True when all went out; false at once for 0 or a closed port.
    // The write gives up at its time-out or at the stop, whichever comes first.
    bool WriteData(std::uint8_t& count, const std::uint8_t* buf, std::uint8_t bufSize);
    // Reads up to count bytes (at most bufSize) with the port's time-outs;
    // count becomes the number read. True when all arrived.
    bool ReadData(std::uint8_t& count, std::uint8_t* buf, std::uint8_t bufSize);
    // Writes the command's characters; false for an empty one or a closed port.
    bool SendModemCommand(const std::string& cmd);
    // One read of up to 128 bytes; true when something came.
    bool ReadModemReply(std::string& reply);
    // Answers a call: DTR dropped and raised, the three set-up commands each
    // answered "0" or "OK", then "ATA" and its "10". DSR and CTS must be on.
    // It begins once an exchange under way has ended, and no exchange (a
    // node command or a poll) goes to the line until it has returned: its
    // bytes would reach the modem, not a hub, and its purge and reads would
    // take the modem's replies.
    bool AnswerCall();

    // Sends len bytes of buf as one packet and puts the reply's data into
    // buf; len becomes its length. The reply must fit bufSize. False at once,
    // with nothing sent and the number as it was, while the modem dialogue
    // of a call is under way. Otherwise, whatever the outcome, the packet
    // number advances once the line's lock was taken.
    bool DataExchange(std::uint8_t& len, std::uint8_t* buf, std::uint8_t bufSize);
    // One node command under the line's lock: the command number, the exchange and
    // the advance of the number. reply gets the reply's data (empty when the
    // exchange failed). False when the exchange failed, and at once, with
    // nothing sent and the number as it was, while the modem dialogue of a
    // call is under way (the line carries no packets then) or when mayGo,
    // asked under the line's lock, says no.
    bool NodeCommand(std::uint8_t command, std::uint8_t p1, std::uint8_t p2, bool longForm, TSedraBytes& reply,
                     const std::function<bool()>& mayGo = {});

    // Test seam: exchanges go to seam instead of the port (under the line's lock,
    // the packet number advancing as usual), with or without an open port.
    using TExchangeSeam = std::function<bool(std::uint8_t& len, std::uint8_t* buf, std::uint8_t bufSize)>;
    void SetExchangeSeam(TExchangeSeam seam);
    bool HasExchangeSeam() const { return FHasSeam.load(); }
    // Test seam: AnswerCall runs seam once "ATA" has gone out, before it
    // waits for the hub (a test holds the dialogue there). Unset: nothing.
    using TAnswerSeam = std::function<void()>;
    void SetAnswerSeam(TAnswerSeam seam);

    // DSR and CTS both on. A port without modem lines at all (a
    // pseudo-terminal, a plain cable) counts as a modem that keeps them on.
    bool LinesUp();

private:
    bool ModemCheck(const char* cmd);
    // Sets DTR unless the stop was signalled.
    bool SetDtr(bool on);

    std::mutex FGate;  // a write or DTR change against BeginStop
    std::atomic<bool> FStopping{false};

    mutable std::mutex FSettingsLock;
    TPortFactory FPortFactory;
    TSedraPauses FPauses;
    // The receiver lock every channel shares.
    TRxLock& FLock{RxTreeLock()};
    // The line's lock: the port's opening and closing, each exchange and each
    // whole node command. Taken after the receiver lock, never before it.
    mutable std::recursive_mutex FLine;
    std::unique_ptr<qor::platform::SerialPort> FPort;
    std::atomic<bool> FOpen{false};
    // AnswerCall is under way (set under FLine).
    std::atomic<bool> FAnswering{false};
    // The stop of the session the line is open for (made afresh by Open;
    // replaced under FStopLock, read through SessionStop).
    mutable std::mutex FStopLock;
    std::shared_ptr<qor::platform::StopToken> FStop = std::make_shared<qor::platform::StopToken>();
    std::shared_ptr<qor::platform::StopToken> SessionStop() const;
    std::atomic<std::uint8_t> FPackNum{0};
    std::atomic<std::uint8_t> FCmdNum{0};
    TExchangeSeam FSeam;
    std::atomic<bool> FHasSeam{false};
    TAnswerSeam FAnswerSeam;  // under FSettingsLock
    TAnswerSeam AnswerSeam() const;
};
