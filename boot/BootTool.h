#pragma once
// The boot tool: downloads a firmware image into a PIC18F microcontroller that
// runs a USB-CDC boot loader, over the virtual COM port the chip presents.
//
// Protocol: one request, one reply; the first reply byte echoes the command.
//   BootCmdDeviceInfo  0x01           -> 0x01, ID(4, LE), REV(1), date(2, LE), chip(2, LE)
//   BootCmdWriteBlock  0x05, N bytes  -> 0x05
// Image: records of one length byte N (0..255) followed by N bytes, sent in order
// as write-block requests (the length byte itself is not sent).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boot/BootPort.h"

#ifndef QOR_BOOT_VERSION
#define QOR_BOOT_VERSION "0.0.0"
#endif

// The first line boot prints.
inline constexpr std::string_view BootBanner = "boot " QOR_BOOT_VERSION
                                               ", firmware loader for the PIC18F USB-CDC boot loader\n";
inline constexpr std::string_view BootUsage = "Invoke:\nboot <-COMNUM> <-verbose> <bootfile>\n";

inline constexpr std::uint8_t BootCmdDeviceInfo = 0x01;
inline constexpr std::uint8_t BootCmdWriteBlock = 0x05;

// The transfer buffer: one command byte and the longest record (255 bytes).
inline constexpr std::size_t BootBufferSize = 256;
// A device-info reply: echo, ID, REV, date word, chip word.
inline constexpr std::size_t BootDeviceInfoSize = 10;
// ReadReply's result when no byte arrived within the read time-out (or the read failed).
inline constexpr std::uint32_t BootNoReply = 0x80;
// COM numbers the tool opens.
inline constexpr std::uint32_t BootMaxComNumber = 256;
// An image file larger than this is refused: the chips' program memory is a
// small fraction of it.
inline constexpr std::size_t BootMaxFileSize = 16u * 1024u * 1024u;

// The decoded device-info reply.
struct DeviceInfo {
    std::uint32_t ID = 0;
    std::uint8_t REV = 0;
    unsigned Day = 0;
    unsigned Month = 0;
    unsigned Year = 0;
    std::uint16_t DeviceId = 0;   // bits 5-15 of the chip word
    std::uint8_t SiliconRev = 0;  // bits 0-4 of the chip word
};

// Decodes a device-info reply; false when it is shorter than BootDeviceInfoSize.
// The echo byte is not checked here.
bool DecodeDeviceInfo(const std::uint8_t* reply, std::size_t length, DeviceInfo& info);

struct TBootChip {
    const char* Name;
    std::uint16_t DeviceId;
};

// The chips the tool accepts.
inline constexpr TBootChip ChipTable[] = {
    {"PIC18F2550", 0x1240},
    {"PIC18F14K50", 0x4760},
    {"PIC18F25J50", 0x4C20},
};

const TBootChip* FindChip(std::uint16_t deviceId);

// The command line: "boot <-COMNUM> <-verbose> <bootfile>", in any order, a later
// argument overriding an earlier one.
struct TBootArgs {
    std::uint32_t ComNumber = 1;
    bool Verbose = false;
    std::optional<std::string> BootFile;
};

// argv[0] is the program's name. False on an argument beginning with "-" (not
// "-v") that holds no decimal number after the "-" or whose number is 0. The
// number is read from the decimal digits after the "-" as far as they go; a
// number too large for 32 bits stays at 4294967295.
bool ParseArgs(int argc, const char* const* argv, TBootArgs& args);

// The whole file, or none when it is missing, empty, of unknown size, larger than
// BootMaxFileSize or unreadable.
std::optional<std::vector<std::uint8_t>> LoadBootFile(const std::string& path);

// The image built into the program (none when it was built without one).
std::optional<std::span<const std::uint8_t>> LoadBootResource();

// True when the image is a whole sequence of records: no record announces more
// bytes than remain.
bool CheckImage(std::span<const std::uint8_t> image);

// What the tool needs from its surroundings; StdConsole() gives the real ones.
struct TBootConsole {
    std::function<void(std::string_view)> Write;  // to standard output, flushed
    std::function<bool()> KeyWaiting;             // the operator pressed a key
    std::function<void(int ms)> Sleep;
    std::function<bool(const std::string&)> ResetPort;  // restarts the device of a port name
};
TBootConsole StdConsole();

// One run of the tool: the program-wide state and the routines that use it.
class TBootTool {
public:
    TBootTool(TBootPort& port, TBootConsole console);

    // main's steps; returns the exit code (0 after a complete download, else 1).
    int Run(int argc, const char* const* argv);

    // Opens COM<com> (false at once for 0 or above BootMaxComNumber), retrying
    // until it opens or a key is pressed.
    bool OpenPort(std::uint32_t com);
    bool OpenPortRetry();
    // A port operation failed during a transaction: report, close, reopen.
    // Ends the run with exit code 1 when the reopening is aborted by a key.
    void PortError();

    // Sends the request in the buffer and reads the reply into it. True for a
    // good reply of at least replyMin bytes; a line error, no reply, a short
    // reply or a request that did not go out whole count as a failure.
    bool Transaction(std::size_t replyMin = 1);
    // Reads one burst into the buffer from start on; returns the line-error flags,
    // BootNoReply when nothing arrived. Length() becomes start + bytes received.
    std::uint32_t ReadReply(std::size_t start = 0);

    bool GetDeviceInfo(DeviceInfo& info);
    bool CheckDevice();
    bool WriteBlock(std::uint32_t n, const std::uint8_t* data);

    std::uint32_t TransactionCount() const { return FTransactions; }
    std::uint32_t FailureCount() const { return FFailures; }
    const std::uint8_t* Buffer() const { return FBuffer; }
    std::size_t Length() const { return FLength; }
    const std::string& PortName() const { return FPortName; }
    const std::string& PortPath() const { return FPortPath; }

private:
    struct TExit {
        int Code;
    };

    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Print(std::string_view text);
    bool KeyWaiting();

    TBootPort& FPort;
    TBootConsole FConsole;
    std::string FPortName;  // COM<n>
    std::string FPortPath;
    std::uint8_t FBuffer[BootBufferSize] = {};
    std::size_t FLength = 0;
    std::uint32_t FTransactions = 0;
    std::uint32_t FFailures = 0;
};
