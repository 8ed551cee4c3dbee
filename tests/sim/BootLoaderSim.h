#pragma once
// A model of the PIC18F USB-CDC boot loader on a pseudo-terminal: it answers the
// device-info and write-block requests, records every request it received, and
// can be told to misbehave on chosen requests.
//
// The device's port is reached through a stable link (LinkPath), as udev's
// /dev/ttyACM<n> would be: when the port vanishes and comes back, the link
// points to the new pseudo-terminal. Point $QOR_COM<n> at the link.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorsim {

enum class TBootFault {
    None,
    Silence,     // no reply to this request
    WrongEcho,   // the reply's first byte is not the command
    ShortReply,  // only the first part of the reply (a device-info reply of 6 bytes)
    SplitReply,  // the reply in two parts, SplitGapMs apart
    LineError,   // the reply is sent, and TakeLineError() reports a line error once
    Vanish,      // the port disappears without a reply and comes back after VanishMs
};

class TBootLoaderSim {
public:
    TBootLoaderSim();
    ~TBootLoaderSim();
    TBootLoaderSim(const TBootLoaderSim&) = delete;
    TBootLoaderSim& operator=(const TBootLoaderSim&) = delete;

    // Creates the port and starts answering. False when no pseudo-terminal or
    // link could be made.
    bool Start();
    void Stop();

    // The stable path of the device's port (a link to the current pseudo-terminal).
    const std::string& LinkPath() const { return FLinkPath; }
    std::string PtyPath() const;

    // What the device-info request answers.
    void SetDeviceInfo(std::uint32_t id, std::uint8_t rev, std::uint16_t dateWord, std::uint16_t chipWord);
    static std::uint16_t DateWord(unsigned day, unsigned month, unsigned year);

    // The fault for the n-th request received (1-based, counting every request).
    void AddFault(unsigned request, TBootFault fault);
    // A silent device answers nothing at all.
    void SetSilent(bool silent);
    void SetSplitGapMs(int ms);
    void SetVanishMs(int ms);
    // The pause in the input that ends a write-block request.
    void SetFrameGapMicros(int us);

    // Every request received, in order, as it arrived (command byte first).
    std::vector<std::vector<std::uint8_t>> Requests() const;
    // The data of every write-block request received, in order.
    std::vector<std::vector<std::uint8_t>> Records() const;
    std::size_t RequestCount() const;
    // Monotonic microseconds at which each request arrived.
    std::vector<std::int64_t> RequestTimes() const;
    // Waits until at least n requests have arrived; false after timeoutMs.
    bool WaitForRequests(std::size_t n, int timeoutMs) const;
    // Sum over answered requests of the time from the request's first byte to
    // the end of its reply, in microseconds: the device's own reply time.
    std::int64_t ServiceMicros() const;
    std::size_t AnsweredCount() const;

    // True once for each LineError fault already answered; a fake port asks this
    // to report the line error a pseudo-terminal cannot carry.
    bool TakeLineError();

    // Called on the simulator's thread for every request received.
    std::function<void(const std::vector<std::uint8_t>&)> OnRequest;

private:
    bool OpenPty();
    void ClosePty();
    void Loop();
    bool Pause(int ms);  // false when stopped meanwhile
    bool WriteAll(const std::uint8_t* data, std::size_t size);
    void Serve(std::vector<std::uint8_t> request, std::int64_t firstByte);

    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::string FDir;
    std::string FLinkPath;
    std::string FPtyPath;
    int FMaster = -1;
    int FWake = -1;  // eventfd that wakes the thread to stop
    bool FStop = false;
    std::thread FThread;

    std::uint8_t FInfo[9] = {};  // ID, REV, date word, chip word
    std::map<unsigned, TBootFault> FFaults;
    bool FSilent = false;
    int FSplitGapMs = 10;
    int FVanishMs = 300;
    int FFrameGapMicros = 500;
    std::vector<std::vector<std::uint8_t>> FRequests;
    std::vector<std::int64_t> FTimes;
    std::int64_t FServiceMicros = 0;
    std::size_t FAnswered = 0;
    unsigned FLineErrors = 0;
};

}  // namespace qorsim

// `qosim bootloader`: runs the model until interrupted. argv[0] is "bootloader".
int RunBootLoaderSim(int argc, char** argv);
