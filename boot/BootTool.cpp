/*
 * Runs one firmware download. It parses the command line, opens the COM port, loads and checks the
 * image, reads the chip's device info, and sends each image record as a write-block request. Every
 * exchange goes through Transaction, which sends FBuffer[0..FLength) and reads the reply back into
 * the same buffer. FBuffer and FLength therefore hold the request before the call and the reply
 * after it. A port failure inside a transaction goes to PortError, which reopens the port or ends
 * Run through the TExit exception that Run catches.
 */
#include "boot/BootTool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "boot/BootReset.h"
#include "boot/BootResource.h"
#include "platform/ComPath.h"
#include "platform/ConsoleKey.h"

namespace {

// The pause between two tries to open the port, and the tries before a restart.
constexpr int kRetryDelayMs = 100;
// With the 100 ms pause, at least five seconds of failed opens pass between two resets.
constexpr unsigned kTriesBeforeReset = 50;

}  // namespace

bool DecodeDeviceInfo(const std::uint8_t* reply, std::size_t length, DeviceInfo& info) {
    if (reply == nullptr || length < BootDeviceInfoSize) return false;
    info.ID = static_cast<std::uint32_t>(reply[1]) | static_cast<std::uint32_t>(reply[2]) << 8 |
              static_cast<std::uint32_t>(reply[3]) << 16 | static_cast<std::uint32_t>(reply[4]) << 24;
    info.REV = reply[5];
    const unsigned date = static_cast<unsigned>(reply[6]) | static_cast<unsigned>(reply[7]) << 8;
    info.Day = date & 0x1F;
    info.Month = (date >> 5) & 0x0F;
    info.Year = (date >> 9) + 2000;
    const unsigned chip = static_cast<unsigned>(reply[8]) | static_cast<unsigned>(reply[9]) << 8;
    // Chip word 0x1245 gives DeviceId 0x1240 and SiliconRev 5.
    info.DeviceId = static_cast<std::uint16_t>(chip & 0xFFE0);
    info.SiliconRev = static_cast<std::uint8_t>(chip & 0x1F);
    return true;
}

// Returns null for an unknown chip, which CheckDevice treats as a failure.
const TBootChip* FindChip(std::uint16_t deviceId) {
    for (const TBootChip& chip : ChipTable)
        if (chip.DeviceId == deviceId) return &chip;
    return nullptr;
}

bool ParseArgs(int argc, const char* const* argv, TBootArgs& args) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a == nullptr) continue;
        // An argument without '-' is the boot file, and a later one replaces an earlier one.
        if (a[0] != '-') {
            args.BootFile = a;
            continue;
        }
        // Only the second character is checked, so "-verbose" and "-vx" both set Verbose.
        if (a[1] == 'v') {
            args.Verbose = true;
            continue;
        }
        // The COM number: decimal digits only, saturating instead of wrapping.
        std::uint64_t value = 0;
        bool digits = false;
        // Digits are read only up to the first non-digit, so "-3x" gives COM 3. A saturated
        // 4294967295 is later refused by OpenPort.
        for (const char* p = a + 1; *p >= '0' && *p <= '9'; ++p) {
            digits = true;
            value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(*p - '0'), UINT32_MAX);
        }
        // Both "-" and "-x" fail here, and so does "-0".
        if (!digits || value == 0) return false;
        args.ComNumber = static_cast<std::uint32_t>(value);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> LoadBootFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > BootMaxFileSize) return std::nullopt;
    std::vector<std::uint8_t> data;
    try {
        data.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    std::size_t total = 0;
    while (total < data.size()) {  // bounded by the size taken above
        const ssize_t n = ::read(fd, data.data() + total, data.size() - total);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // the file became shorter
        total += static_cast<std::size_t>(n);
    }
    if (total == 0) return std::nullopt;
    data.resize(total);
    return data;
}

std::optional<std::span<const std::uint8_t>> LoadBootResource() {
    if (BootResourceSize == 0) return std::nullopt;
    return std::span<const std::uint8_t>(BootResourceData, BootResourceSize);
}

bool CheckImage(std::span<const std::uint8_t> image) {
    std::size_t p = 0;
    while (p < image.size()) {
        // Each record is a length byte n and n bytes. {2, a, b, 0} passes as two records. {3, a}
        // fails because 3 exceeds the one byte left. The subtraction cannot wrap because p < size
        // inside the loop.
        const std::size_t n = image[p];
        if (n > image.size() - p - 1) return false;
        p += n + 1;
    }
    return true;
}

TBootConsole StdConsole() {
    TBootConsole c;
    // Flushed on every write so the progress counter and its backspaces show at once.
    c.Write = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    c.KeyWaiting = [] { return qor::platform::KeyWaiting(STDIN_FILENO); };
    c.Sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    c.ResetPort = [](const std::string& name) { return ResetPort(name); };
    return c;
}

TBootTool::TBootTool(TBootPort& port, TBootConsole console) : FPort(port), FConsole(std::move(console)) {}

void TBootTool::Print(std::string_view text) {
    if (FConsole.Write) FConsole.Write(text);
}

void TBootTool::Print(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the untruncated length, so the text passed on is cut to the 511 characters
    // actually stored.
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n > 0) Print(std::string_view(text, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1)));
}

// With no callback this is false, and the retry loops then never end by key.
bool TBootTool::KeyWaiting() { return FConsole.KeyWaiting && FConsole.KeyWaiting(); }

int TBootTool::Run(int argc, const char* const* argv) {
    // A TExit thrown by PortError anywhere below ends the run with its code.
    try {
        Print(BootBanner);

        TBootArgs args;
        if (!ParseArgs(argc, argv, args)) {
            Print(BootUsage);
            return 1;
        }

        if (!OpenPort(args.ComNumber)) {
            Print("Can't Open COM%u\n", args.ComNumber);
            return 1;
        }

        // The whole image is checked before anything is sent: a last record that
        // announces more bytes than remain makes it no image at all.
        std::optional<std::vector<std::uint8_t>> file;
        std::optional<std::span<const std::uint8_t>> image;
        // A boot file given on the command line replaces the built-in image. file owns the bytes
        // image points at, so it must outlive the download.
        if (args.BootFile) {
            file = LoadBootFile(*args.BootFile);
            if (file) image = std::span<const std::uint8_t>(*file);
        } else {
            image = LoadBootResource();
        }
        if (!image || !CheckImage(*image)) {
            Print("Can't Load Source\n");
            return 1;
        }

        Print("Check Device...");
        if (!CheckDevice()) {
            Print("Error\n");
            return 1;
        }

        Print("Ok\nDownload Memory...");
        const std::uint8_t* data = image->data();
        const std::size_t size = image->size();
        std::size_t p = 0;
        // k counts records from 1. Four digits and four backspaces rewrite the same place on the
        // line, and the two spaces after "Ok" later blank out the counter.
        for (unsigned k = 1; p < size; ++k) {
            Print("%04u\b\b\b\b", k);
            // CheckImage has ensured that data[p] and the n bytes after it lie inside the image.
            const std::uint32_t n = data[p];
            if (!WriteBlock(n, data + p + 1)) {
                Print("Error\n");
                return 1;
            }
            p += n + 1;
        }

        Print("Ok  \nClose ISP...");
        Print("Ok\n");
        if (args.Verbose) Print("Transaction: all=%u, err=%u\n", FTransactions, FFailures);
        return 0;
    } catch (const TExit& e) {
        return e.Code;
    }
}

bool TBootTool::OpenPort(std::uint32_t com) {
    if (com == 0 || com > BootMaxComNumber) return false;
    FPortName = "COM" + std::to_string(com);
    FPortPath = qor::platform::ComPortPath(com, "/dev/ttyACM");
    return OpenPortRetry();
}

bool TBootTool::OpenPortRetry() {
    unsigned tries = 0;
    for (;;) {  // ends when the port opens or the operator presses a key
        if (FPort.Open(FPortPath)) return true;
        Print("Can't Open %s, %s\n", FPortName.c_str(), FPort.ErrorText().c_str());
        // Closed after each failed try, so the next Open starts from a closed port.
        FPort.Close();
        // Checked before the pause, so a key press aborts without waiting.
        if (KeyWaiting()) return false;
        if (FConsole.Sleep) FConsole.Sleep(kRetryDelayMs);
        // After every 50th failed try the device is reset and the count starts again.
        if (++tries >= kTriesBeforeReset) {
            Print("Reset %s\n", FPortName.c_str());
            tries = 0;
            if (FConsole.ResetPort) FConsole.ResetPort(FPortName);
        }
    }
}

void TBootTool::PortError() {
    Print("\n%s Error, %s\n", FPortName.c_str(), FPort.ErrorText().c_str());
    FPort.Close();
    if (FConsole.Sleep) FConsole.Sleep(kRetryDelayMs);
    // A key pressed while reopening ends Run with exit code 1.
    if (!OpenPortRetry()) throw TExit{1};
}

bool TBootTool::Transaction(std::size_t replyMin) {
    ++FTransactions;
    // Purging first drops stale bytes, such as a late reply to an earlier request.
    if (!FPort.Purge()) PortError();

    // The request must leave whole: a device given a truncated record would
    // take it for a shorter one.
    bool whole = true;
    std::size_t written = 0;
    if (!FPort.Write(FBuffer, FLength, written)) {
        PortError();
        whole = false;
    } else if (written < FLength) {
        whole = false;
    } else if (!FPort.Flush()) {
        PortError();
    }

    // The reply is read even after a request that failed, so that an answer to
    // it cannot be taken for the answer to the next one.
    FLength = BootBufferSize;
    std::uint32_t flags = ReadReply(0);
    // A reply that came in pieces: wait for the rest of it, a read time-out per piece.
    while (flags == 0 && FLength < replyMin) {
        const std::size_t before = FLength;
        const std::uint32_t more = ReadReply(before);
        // No new byte within a read time-out ends the wait. A device-info reply of 6 bytes then
        // fails the check below, since 10 are needed.
        if (FLength == before) break;
        flags |= more;
    }
    if (flags == 0 && whole && FLength >= replyMin) return true;
    ++FFailures;
    return false;
}

std::uint32_t TBootTool::ReadReply(std::size_t start) {
    // A start above the buffer size is clamped, so the read size below cannot wrap.
    std::size_t count = std::min(start, BootBufferSize);
    std::size_t got = 0;
    if (!FPort.Read(FBuffer + count, BootBufferSize - count, got)) {
        PortError();
        FLength = count;
        return BootNoReply;
    }
    if (got == 0) {
        FLength = count;
        return BootNoReply;
    }
    std::uint32_t flags = 0;
    for (;;) {  // each pass adds at least one byte, up to the buffer's end
        count += got;
        std::uint32_t errors = 0;
        std::size_t queued = 0;
        // Status reports the bytes still queued, so the rest of a burst is read without waiting a
        // time-out. With 4 bytes read and 6 queued, the next read takes 6 at offset 4.
        if (!FPort.Status(errors, queued)) {
            PortError();
            break;
        }
        flags |= errors;
        if (queued == 0 || count >= BootBufferSize) break;
        if (!FPort.Read(FBuffer + count, std::min(queued, BootBufferSize - count), got)) {
            PortError();
            flags |= BootNoReply;
            break;
        }
        if (got == 0) break;
    }
    FLength = count;
    return flags;
}

// Each try resends the request, until a reply of at least ten bytes arrives with no line error.
bool TBootTool::GetDeviceInfo(DeviceInfo& info) {
    for (;;) {  // ends on a good reply or a key press
        if (KeyWaiting()) return false;
        FBuffer[0] = BootCmdDeviceInfo;
        FLength = 1;
        if (Transaction(BootDeviceInfoSize)) break;
    }
    // A wrong echo fails at once, without a retry.
    if (FBuffer[0] != BootCmdDeviceInfo) return false;
    return DecodeDeviceInfo(FBuffer, FLength, info);
}

bool TBootTool::CheckDevice() {
    DeviceInfo info;
    if (!GetDeviceInfo(info)) return false;
    Print("ID:%08X, REV:%02X %02u.%02u.%04u, CHIP:", info.ID, info.REV, info.Day, info.Month, info.Year);
    if (const TBootChip* chip = FindChip(info.DeviceId)) {
        Print("%s.%04X ", chip->Name, info.SiliconRev);
        return true;
    }
    // An unknown chip is still shown by its raw ids, then refused.
    Print("%04X.%04X ", info.DeviceId, info.SiliconRev);
    return false;
}

bool TBootTool::WriteBlock(std::uint32_t n, const std::uint8_t* data) {
    // At most 255 data bytes fit after the command byte in the 256-byte buffer.
    if (n > BootBufferSize - 1) return false;
    for (;;) {  // ends on a good reply or a key press
        if (KeyWaiting()) return false;
        FBuffer[0] = BootCmdWriteBlock;
        // The request is rebuilt on each try because the previous reply overwrote the buffer.
        if (n > 0) std::memcpy(FBuffer + 1, data, n);
        FLength = n + 1;
        if (Transaction(1)) break;
    }
    return FBuffer[0] == BootCmdWriteBlock;
}
