// The boot tool's input checks, image loading, port lookup for a restart, the
// console key test and the serial port on a pseudo-terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BootTestUtil.h"
#include "boot/BootPort.h"
#include "boot/BootReset.h"
#include "boot/BootTool.h"
#include "platform/ConsoleKey.h"

using namespace boottest;
using TBytes = std::vector<std::uint8_t>;

namespace {

// One row of the ParseArgs table: the arguments after the program name, whether they must be
// accepted, and the port number, verbose flag and boot file an accepted row must leave; for
// refused rows those three are not compared.
struct TArgsCase {
    std::vector<const char*> Args;
    bool Ok;
    std::uint32_t Com;
    bool Verbose;
    std::optional<std::string> File;
};

// The rows cover a later port number or file replacing an earlier one, a number that saturates at
// 4294967295 instead of wrapping, and the refusal of a zero port and of signs, spaces, letters or
// an uppercase V after the dash.
TEST(BootArgs, Table) {
    const TArgsCase cases[] = {
        {{}, true, 1, false, std::nullopt},
        {{"-3", "-v", "image.bin", "-5"}, true, 5, true, "image.bin"},
        {{"a.bin", "b.bin"}, true, 1, false, "b.bin"},
        {{"-verbose"}, true, 1, true, std::nullopt},
        {{"-12abc"}, true, 12, false, std::nullopt},  // read as far as it is a number
        {{"-007"}, true, 7, false, std::nullopt},
        {{"-256"}, true, 256, false, std::nullopt},
        {{"-257"}, true, 257, false, std::nullopt},  // refused when the port is opened
        {{"-4294967295"}, true, 4294967295u, false, std::nullopt},
        {{"-4294967296"}, true, 4294967295u, false, std::nullopt},  // saturates, never wraps to 0
        {{"-18446744073709551617"}, true, 4294967295u, false, std::nullopt},
        {{""}, true, 1, false, ""},
        {{"-x"}, false, 1, false, std::nullopt},
        {{"-0"}, false, 1, false, std::nullopt},
        {{"-000"}, false, 1, false, std::nullopt},
        {{"-"}, false, 1, false, std::nullopt},
        {{"-+3"}, false, 1, false, std::nullopt},
        {{"--3"}, false, 1, false, std::nullopt},
        {{"- 3"}, false, 1, false, std::nullopt},
        {{"-V"}, false, 1, false, std::nullopt},
        {{"-3", "-x", "-v"}, false, 3, false, std::nullopt},  // parsing ends at the bad one
    };
    for (const auto& c : cases) {
        // argv starts with a program name as in a real call, so each row lists only its own
        // arguments.
        std::vector<const char*> argv{"boot"};
        argv.insert(argv.end(), c.Args.begin(), c.Args.end());
        TBootArgs args;
        std::string shown;
        // Brackets around each argument make an empty argument visible in a failure message, for
        // example the row {""} shows as "[]".
        for (const char* a : c.Args) shown += std::string("[") + a + "]";
        EXPECT_EQ(ParseArgs(static_cast<int>(argv.size()), argv.data(), args), c.Ok) << shown;
        // A refused row checks only the result, so the 3 in the row {"-3", "-x", "-v"} is never
        // compared.
        if (!c.Ok) continue;
        EXPECT_EQ(args.ComNumber, c.Com) << shown;
        EXPECT_EQ(args.Verbose, c.Verbose) << shown;
        EXPECT_EQ(args.BootFile, c.File) << shown;
    }
}

// Every length below BootDeviceInfoSize must be refused, and the refused decode must write nothing
// into its DeviceInfo, which the ID staying 0 shows.
TEST(BootDeviceInfo, DecodesTheReplyAndRefusesAShortOne) {
    const std::uint8_t reply[] = {0x01, 0x78, 0x56, 0x34, 0x12, 0x9A, 0x6F, 0x2A, 0x43, 0x12, 0xEE};
    DeviceInfo info;
    ASSERT_TRUE(DecodeDeviceInfo(reply, sizeof reply, info));
    EXPECT_EQ(info.ID, 0x12345678u);
    EXPECT_EQ(info.REV, 0x9A);
    EXPECT_EQ(info.Day, 15u);  // 0x2A6F: day 15, month 3, year 2021
    EXPECT_EQ(info.Month, 3u);
    EXPECT_EQ(info.Year, 2021u);
    EXPECT_EQ(info.DeviceId, 0x1240);
    EXPECT_EQ(info.SiliconRev, 3);
    for (std::size_t n = 0; n < BootDeviceInfoSize; ++n) {
        DeviceInfo untouched;
        EXPECT_FALSE(DecodeDeviceInfo(reply, n, untouched)) << n;
        EXPECT_EQ(untouched.ID, 0u);
    }
    // FindChip gives nullptr for an id it does not know, so a caller must test the result before
    // reading Name.
    EXPECT_EQ(FindChip(0x1240)->Name, std::string("PIC18F2550"));
    EXPECT_EQ(FindChip(0x4760)->Name, std::string("PIC18F14K50"));
    EXPECT_EQ(FindChip(0x4C20)->Name, std::string("PIC18F25J50"));
    EXPECT_EQ(FindChip(0x1300), nullptr);
}

// CheckImage accepts an image only when its length-prefixed records end exactly at its last byte.
// For example, {2,'a','b',0,1,'c'} holds records of 2, 0 and 1 bytes ending at byte 6, while
// {0,0,0,2,1} holds three empty records and then a 2 with only 1 byte left.
TEST(BootImage, RecordsMustEndWithTheImage) {
    const std::pair<TBytes, bool> cases[] = {
        {{}, true},
        {{0}, true},
        {{2, 'a', 'b', 0, 1, 'c'}, true},
        {{2, 'a', 'b', 3, 'c'}, false},  // last record announces more than remains
        {{1}, false},
        {{255}, false},
        {{0, 0, 0, 2, 1}, false},
    };
    for (const auto& [image, whole] : cases) EXPECT_EQ(CheckImage(image), whole) << image.size();
    // A length byte of 255 with 255 bytes after it fills the 256-byte image exactly; after
    // pop_back the record is one byte short.
    TBytes longest(256, 0xAB);
    longest[0] = 255;
    EXPECT_TRUE(CheckImage(longest));
    longest.pop_back();
    EXPECT_FALSE(CheckImage(longest));
}

// Only a readable file with content yields bytes; an empty file, a missing file, a folder,
// /dev/null and an empty path all give nullopt.
TEST(BootImage, LoadBootFile) {
    TTempDir dir;
    const TBytes bytes = {2, 1, 2, 0};
    EXPECT_EQ(LoadBootFile(dir.Write("image.bin", bytes)), bytes);
    EXPECT_EQ(LoadBootFile(dir.Write("empty.bin", {})), std::nullopt);
    EXPECT_EQ(LoadBootFile(dir.Path() + "/missing.bin"), std::nullopt);
    EXPECT_EQ(LoadBootFile(dir.Path()), std::nullopt);   // a folder
    EXPECT_EQ(LoadBootFile("/dev/null"), std::nullopt);  // no size
    EXPECT_EQ(LoadBootFile(""), std::nullopt);
}

TEST(BootImage, BuiltInImage) {
    const auto image = LoadBootResource();
    ASSERT_TRUE(image.has_value());
    // The range is copied into a TBytes so the comparison works whatever container
    // LoadBootResource returns.
    EXPECT_EQ(TBytes(image->begin(), image->end()), (TBytes{3, 0x10, 0x11, 0x12, 0, 4, 0x20, 0x21, 0x22, 0x23}));
}

// Only "COM" followed by a number from 1 to 256 without leading zeros is taken; any prefix,
// suffix, lowercase, sign, device-path form or too-large number is refused.
TEST(BootReset, ComNames) {
    const std::pair<const char*, unsigned> good[] = {{"COM1", 1}, {"COM10", 10}, {"COM256", 256}};
    for (const auto& [name, n] : good) {
        unsigned got = 0;
        EXPECT_TRUE(ParseComName(name, got)) << name;
        EXPECT_EQ(got, n) << name;
    }
    for (const char* bad : {"", "COM", "COM0", "COM01", "COM257", "COM1 ", " COM1", "com1", "COM1a", "COM-1",
                            "COM1000000", "\\\\.\\COM1", "XCOM1"}) {
        unsigned got = 0;
        EXPECT_FALSE(ParseComName(bad, got)) << bad;
    }
}

// A made-up sysfs and /dev: COM1 is ttyACM0 on USB device 1-2 (bus 1, device 5),
// COM10 is ttyACM9 on 1-3 (bus 1, device 7). The name COM1 must find only COM1.
TEST(BootReset, FindsTheUsbDeviceOfExactlyThatPort) {
    namespace fs = std::filesystem;
    TTempDir dir;
    const std::string sys = dir.Path() + "/sys";
    const std::string dev = dir.Path() + "/dev";
    // Builds one USB serial port: the tty folder sits under the interface, whose parent device
    // folder holds busnum and devnum. class/tty/<tty> links to the tty folder, and the tty's
    // device link leads back to the interface. The lookup must then yield dev/bus/usb/<bus>/<dev>
    // with three digits each, for example bus 1, device 5 gives 001/005.
    auto usbDevice = [&](const std::string& name, int devnum, const std::string& tty) {
        const std::string device = sys + "/devices/pci0000:00/usb1/" + name;
        const std::string iface = device + "/" + name + ":1.0";
        fs::create_directories(iface + "/tty/" + tty);
        std::ofstream(device + "/busnum") << "1\n";
        std::ofstream(device + "/devnum") << devnum << "\n";
        fs::create_directories(sys + "/class/tty");
        fs::create_directory_symlink(iface + "/tty/" + tty, sys + "/class/tty/" + tty);
        fs::create_directory_symlink(iface, iface + "/tty/" + tty + "/device");
        fs::create_directories(dev);
        // The tty also gets an entry under dev, as a plain empty file.
        std::ofstream(dev + "/" + tty) << "";
    };
    usbDevice("1-2", 5, "ttyACM0");
    usbDevice("1-3", 7, "ttyACM9");
    // A port that is no USB device.
    fs::create_directories(sys + "/devices/platform/serial8250/tty/ttyACM1");
    fs::create_directory_symlink(sys + "/devices/platform/serial8250/tty/ttyACM1", sys + "/class/tty/ttyACM1");
    fs::create_directory_symlink(sys + "/devices/platform/serial8250",
                                 sys + "/devices/platform/serial8250/tty/ttyACM1/device");
    std::ofstream(dev + "/ttyACM1") << "";

    // The variables are cleared so the lookups follow the name-to-tty rule (COM1 to ttyACM0, COM10
    // to ttyACM9) and not links from the environment of the test run.
    for (const char* var : {"QOR_COM1", "QOR_COM2", "QOR_COM10", "QOR_COM11"}) unsetenv(var);
    EXPECT_EQ(FindPortUsbDevice("COM1", sys, dev), dev + "/bus/usb/001/005");
    EXPECT_EQ(FindPortUsbDevice("COM10", sys, dev), dev + "/bus/usb/001/007");
    EXPECT_EQ(FindPortUsbDevice("COM2", sys, dev), "");   // not a USB device
    // COM11 would be ttyACM10, which has no entry in the fake sysfs.
    EXPECT_EQ(FindPortUsbDevice("COM11", sys, dev), "");  // no such tty
    EXPECT_EQ(FindPortUsbDevice("COM1x", sys, dev), "");
    // A port reached through $QOR_COM<n> is looked up by the tty the link leads to.
    fs::create_symlink(dev + "/ttyACM9", dir.Path() + "/by-id");
    setenv("QOR_COM11", (dir.Path() + "/by-id").c_str(), 1);
    EXPECT_EQ(FindPortUsbDevice("COM11", sys, dev), dev + "/bus/usb/001/007");
    unsetenv("QOR_COM11");
    // The real system: a name that is no COM name, or a pseudo-terminal, restarts nothing.
    EXPECT_FALSE(ResetPort("COM"));
    setenv("QOR_COM11", "/dev/null", 1);
    EXPECT_FALSE(ResetPort("COM11"));
    unsetenv("QOR_COM11");
}

// TPty opens a pseudo-terminal master and records the slave's path, which stays empty when any
// step fails. Only tests that need it open the slave. The destructor closes whichever descriptors
// are not -1, so a test that closes one itself sets it to -1 afterwards.
struct TPty {
    TPty() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname_r(master, name, sizeof name) == 0)
            path = name;
    }
    ~TPty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

TEST(BootConsoleKey, OnlyAPendingKeyOnATerminalCounts) {
    using qor::platform::KeyWaiting;
    TPty pty;
    ASSERT_FALSE(pty.path.empty());
    pty.slave = open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty.slave, 0);
    struct termios t {};
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    // With canonical mode off, one byte counts as input without a newline; with echo off it is not
    // written back to the master.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    EXPECT_FALSE(KeyWaiting(pty.slave));
    ASSERT_EQ(write(pty.master, "k", 1), 1);
    // The byte reaches the slave after a delay, so this polls for up to 5 s in 1 ms steps. The
    // EXPECT_TRUE that follows is the real check.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!KeyWaiting(pty.slave) && std::chrono::steady_clock::now() < deadline) usleep(1000);
    EXPECT_TRUE(KeyWaiting(pty.slave));
    EXPECT_TRUE(KeyWaiting(pty.slave));  // the key is not taken
    // Closing the master hangs up the slave, and the hang-up must not count as a key.
    close(pty.master);                   // the terminal goes away: no key
    pty.master = -1;
    EXPECT_FALSE(KeyWaiting(pty.slave));

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "k", 1), 1);
    // A pipe is no terminal, so a waiting byte there is not a key.
    EXPECT_FALSE(KeyWaiting(p[0]));  // redirected input
    close(p[0]);
    close(p[1]);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(KeyWaiting(null));
    close(null);
    EXPECT_FALSE(KeyWaiting(-1));
}

TEST(BootSerialPort, RawExclusiveAndTimed) {
    TPty pty;
    ASSERT_FALSE(pty.path.empty());
    TBootSerialPort port;
    ASSERT_TRUE(port.Open(pty.path)) << port.ErrorText();
    // A second opener is kept out.
    TBootSerialPort other;
    // The first port holds the terminal exclusively, so a second open fails with EBUSY's text.
    EXPECT_FALSE(other.Open(pty.path));
    EXPECT_EQ(other.ErrorText(), "Device or resource busy");
    // Raw: bytes pass unchanged both ways.
    const std::uint8_t out[] = {0x05, '\n', '\r', 0x00, 0x03, 0x11, 0x13, 0xFF};
    std::size_t written = 0;
    ASSERT_TRUE(port.Write(out, sizeof out, written));
    EXPECT_EQ(written, sizeof out);
    ASSERT_TRUE(port.Flush());
    std::uint8_t got[16] = {};
    // A single read on the master must return exactly the 8 bytes, with nothing added or
    // translated.
    ASSERT_EQ(read(pty.master, got, sizeof got), static_cast<ssize_t>(sizeof out));
    EXPECT_EQ(TBytes(got, got + sizeof out), TBytes(out, out + sizeof out));
    ASSERT_EQ(write(pty.master, out, sizeof out), static_cast<ssize_t>(sizeof out));
    std::size_t n = 0;
    std::uint32_t errors = 0;
    std::size_t queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // This waits until Status reports all 8 bytes queued, for up to 5 s. The loop also stops if
    // Status fails.
    while (port.Status(errors, queued) && queued < sizeof out && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    EXPECT_EQ(errors, 0u);
    ASSERT_TRUE(port.Read(got, 3, n));
    EXPECT_EQ(n, 3u);
    ASSERT_TRUE(port.Status(errors, queued));
    // A read of 3 takes exactly 3 bytes, leaving 8 − 3 = 5 queued.
    EXPECT_EQ(queued, sizeof out - 3);
    ASSERT_TRUE(port.Purge());
    ASSERT_TRUE(port.Status(errors, queued));
    EXPECT_EQ(queued, 0u);
    // Nothing arrives: the read gives up after its time-out, not before.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.Read(got, sizeof got, n));
    EXPECT_EQ(n, 0u);
    // The read must block for at least 95 ms before returning with nothing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    // After closing, the port can be opened again (exclusivity given up).
    port.Close();
    // Close gives up the exclusive hold, so the port object refused before can now open the same
    // terminal.
    EXPECT_TRUE(other.Open(pty.path)) << other.ErrorText();
    // The device goes away: every call fails.
    close(pty.master);
    pty.master = -1;
    EXPECT_FALSE(other.Read(got, sizeof got, n));
    EXPECT_FALSE(other.Status(errors, queued));
    EXPECT_FALSE(other.Write(out, 1, written));
}

TEST(BootSerialPort, OnlyExistingTerminals) {
    TTempDir dir;
    TBootSerialPort port;
    EXPECT_FALSE(port.Open(dir.Path() + "/missing"));
    EXPECT_EQ(port.ErrorText(), "No such file or directory");
    // A failed open must not create the file.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/missing"));
    EXPECT_FALSE(port.Open(dir.Write("plain", {1, 2, 3})));
    EXPECT_EQ(port.ErrorText(), "Inappropriate ioctl for device");
    EXPECT_FALSE(port.IsOpen());
}

}  // namespace
