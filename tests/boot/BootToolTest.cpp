// The tool's routines in-process, over the real port code and the boot-loader
// model, with a port wrapper for what a pseudo-terminal cannot do: short writes,
// line errors, failing port calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BootTestUtil.h"
#include "boot/BootPort.h"
#include "boot/BootTool.h"
#include "tests/sim/BootLoaderSim.h"

using namespace boottest;
using qorsim::TBootFault;
using qorsim::TBootLoaderSim;
using TBytes = std::vector<std::uint8_t>;

namespace {

// Forwards to a real port, with faults on chosen calls (1-based counts per kind).
class TFaultPort : public TBootPort {
public:
    explicit TFaultPort(TBootPort& real) : FReal(real) {}

    unsigned ShortWriteAt = 0;        // this write sends one byte less and says so
    unsigned FailWriteAt = 0;         // this write fails (EIO) and sends nothing
    unsigned FailPurgeAt = 0;         // this purge fails (EIO)
    bool FailOpens = false;           // every open fails (ENOENT)
    std::function<bool()> LineError;  // when true, Status reports a framing error
    unsigned Opens = 0;

    bool Open(const std::string& path) override {
        ++Opens;
        if (FailOpens) return Fail(ENOENT);
        FErr = 0;
        return FReal.Open(path);
    }
    void Close() override { FReal.Close(); }
    bool IsOpen() const override { return FReal.IsOpen(); }
    bool Purge() override {
        if (++FPurges == FailPurgeAt) return Fail(EIO);
        FErr = 0;
        return FReal.Purge();
    }
    bool Write(const std::uint8_t* data, std::size_t size, std::size_t& written) override {
        ++FWrites;
        if (FWrites == FailWriteAt) {
            written = 0;
            return Fail(EIO);
        }
        FErr = 0;
        if (FWrites == ShortWriteAt && size > 1) {
            const bool ok = FReal.Write(data, size - 1, written);
            return ok;
        }
        return FReal.Write(data, size, written);
    }
    bool Flush() override { return FReal.Flush(); }
    bool Read(std::uint8_t* data, std::size_t size, std::size_t& got) override {
        FErr = 0;
        return FReal.Read(data, size, got);
    }
    bool Status(std::uint32_t& errors, std::size_t& queued) override {
        FErr = 0;
        if (!FReal.Status(errors, queued)) return false;
        if (LineError && LineError()) errors |= BootLineFrame;
        return true;
    }
    std::string ErrorText() const override { return FErr != 0 ? std::strerror(FErr) : FReal.ErrorText(); }

private:
    bool Fail(int err) {
        FErr = err;
        return false;
    }
    TBootPort& FReal;
    int FErr = 0;
    unsigned FPurges = 0;
    unsigned FWrites = 0;
};

const TBytes kImage = {2, 'a', 'b', 0, 1, 'c'};

TBytes W(const std::string& data) {
    TBytes r(data.size() + 1, 0x05);
    for (std::size_t i = 0; i < data.size(); ++i) r[i + 1] = static_cast<std::uint8_t>(data[i]);
    return r;
}

class BootTool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Sim.Start());
        setenv("QOR_COM7", Sim.LinkPath().c_str(), 1);
        ImagePath = Dir.Write("image.bin", kImage);
        Console.Write = [this](std::string_view text) { Out.append(text); };
        Console.KeyWaiting = [this] { return KeyAfter != 0 && ++KeyCalls >= KeyAfter; };
        Console.Sleep = [this](int ms) { Slept += ms; };
        Console.ResetPort = [this](const std::string& name) {
            Resets.push_back(name);
            return false;
        };
    }
    void TearDown() override { unsetenv("QOR_COM7"); }

    int Run(TBootPort& port, std::vector<const char*> args) {
        args.insert(args.begin(), "boot");
        TBootTool tool(port, Console);
        const int code = tool.Run(static_cast<int>(args.size()), args.data());
        Transactions = tool.TransactionCount();
        Failures = tool.FailureCount();
        return code;
    }

    std::string Download(unsigned records) {
        return Banner() + "Check Device..." + IdLine(0x51C0B007u, 0x10, 1, 6, 2015) +
               "PIC18F2550.0003 Ok\nDownload Memory..." + Counters(records) + "Ok  \nClose ISP...Ok\n";
    }

    TBootLoaderSim Sim;
    TTempDir Dir;
    std::string ImagePath;
    TBootConsole Console;
    std::string Out;
    unsigned KeyAfter = 0;  // the n-th key test finds a key (0: never)
    unsigned KeyCalls = 0;
    int Slept = 0;
    std::vector<std::string> Resets;
    std::uint32_t Transactions = 0;
    std::uint32_t Failures = 0;
    TBootSerialPort Serial;
};

// A request that leaves the port short is a failed transaction: counted, and the
// whole record is sent again, never taken as written.
TEST_F(BootTool, ShortWriteIsSentAgain) {
    TFaultPort port(Serial);
    port.ShortWriteAt = 2;  // the first record
    EXPECT_EQ(Run(port, {"-7", "-v", ImagePath.c_str()}), 0);
    EXPECT_EQ(Out, Download(3) + "Transaction: all=5, err=1\n");
    EXPECT_EQ(Transactions, 5u);
    EXPECT_EQ(Failures, 1u);
    EXPECT_EQ(Sim.Requests(), (std::vector<TBytes>{{0x01}, W("a"), W("ab"), W(""), W("c")}));
}

// A line error on the reply makes the transaction fail and the request repeat.
TEST_F(BootTool, LineErrorRepeatsTheRequest) {
    TFaultPort port(Serial);
    port.LineError = [this] { return Sim.TakeLineError(); };
    Sim.AddFault(1, TBootFault::LineError);
    Sim.AddFault(4, TBootFault::LineError);
    EXPECT_EQ(Run(port, {"-7", "-v", ImagePath.c_str()}), 0);
    EXPECT_EQ(Out, Download(3) + "Transaction: all=6, err=2\n");
    EXPECT_EQ(Sim.Requests(), (std::vector<TBytes>{{0x01}, {0x01}, W("ab"), W(""), W(""), W("c")}));
}

// A failing port call reports the port error, reopens the port and goes on.
TEST_F(BootTool, FailedPurgeReopensAndGoesOn) {
    TFaultPort port(Serial);
    port.FailPurgeAt = 3;  // before the second record
    EXPECT_EQ(Run(port, {"-7", "-v", ImagePath.c_str()}), 0);
    const std::string expected = Banner() + "Check Device..." + IdLine(0x51C0B007u, 0x10, 1, 6, 2015) +
                                 "PIC18F2550.0003 Ok\nDownload Memory..." + Counters(2) +
                                 "\nCOM7 Error, Input/output error\n" + "0003\b\b\b\bOk  \nClose ISP...Ok\n" +
                                 "Transaction: all=4, err=0\n";
    EXPECT_EQ(Out, expected) << Visible(Out);
    EXPECT_EQ(port.Opens, 2u);
    EXPECT_EQ(Slept, 100);
    EXPECT_EQ(Sim.Records(), (std::vector<TBytes>{{'a', 'b'}, {}, {'c'}}));
}

TEST_F(BootTool, FailedWriteReopensAndRepeats) {
    TFaultPort port(Serial);
    port.FailWriteAt = 2;
    EXPECT_EQ(Run(port, {"-7", "-v", ImagePath.c_str()}), 0);
    EXPECT_NE(Out.find("\nCOM7 Error, Input/output error\n"), std::string::npos) << Visible(Out);
    EXPECT_EQ(Failures, 1u);
    EXPECT_EQ(Sim.Records(), (std::vector<TBytes>{{'a', 'b'}, {}, {'c'}}));
}

// The port cannot be reopened and the operator gives up: the run ends with 1.
TEST_F(BootTool, PortErrorEndsWhenTheReopeningIsAborted) {
    TFaultPort port(Serial);
    port.FailPurgeAt = 2;
    KeyAfter = 3;  // device info and the first record pass, then the key
    Console.KeyWaiting = [&] {
        port.FailOpens = true;  // from the first key test on, the port will not open
        return ++KeyCalls >= KeyAfter;
    };
    EXPECT_EQ(Run(port, {"-7", ImagePath.c_str()}), 1);
    const std::string expected = Banner() + "Check Device..." + IdLine(0x51C0B007u, 0x10, 1, 6, 2015) +
                                 "PIC18F2550.0003 Ok\nDownload Memory..." + Counters(1) +
                                 "\nCOM7 Error, Input/output error\n" + "Can't Open COM7, No such file or directory\n";
    EXPECT_EQ(Out, expected) << Visible(Out);
    EXPECT_TRUE(Sim.Records().empty());
}

// Fifty failed tries, then a restart of the port's device, and so on until a key.
TEST_F(BootTool, RestartAfterFiftyTries) {
    TFaultPort port(Serial);
    port.FailOpens = true;
    KeyAfter = 120;
    EXPECT_EQ(Run(port, {"-9", ImagePath.c_str()}), 1);
    const std::string line = "Can't Open COM9, No such file or directory\n";
    std::string expected = Banner();
    for (int i = 0; i < 50; ++i) expected += line;
    expected += "Reset COM9\n";
    for (int i = 0; i < 50; ++i) expected += line;
    expected += "Reset COM9\n";
    for (int i = 0; i < 20; ++i) expected += line;
    expected += "Can't Open COM9\n";
    EXPECT_EQ(Out, expected);
    EXPECT_EQ(Resets, (std::vector<std::string>{"COM9", "COM9"}));
    EXPECT_EQ(Slept, 119 * 100);
}

// Routines one by one over the real port.
TEST_F(BootTool, DeviceInfoShortReplyIsNotDecodedFromOldBytes) {
    TBootTool tool(Serial, Console);
    ASSERT_TRUE(tool.OpenPort(7));
    // A first good exchange leaves a full reply in the buffer.
    DeviceInfo info;
    ASSERT_TRUE(tool.GetDeviceInfo(info));
    EXPECT_EQ(info.ID, 0x51C0B007u);
    // A short reply then counts as a failure, and the next good one is decoded.
    Sim.SetDeviceInfo(0x01020304u, 0x22, TBootLoaderSim::DateWord(31, 12, 2127), 0x4C21);
    Sim.AddFault(2, TBootFault::ShortReply);
    ASSERT_TRUE(tool.GetDeviceInfo(info));
    EXPECT_EQ(tool.FailureCount(), 1u);
    EXPECT_EQ(info.ID, 0x01020304u);
    EXPECT_EQ(info.REV, 0x22);
    EXPECT_EQ(info.Day, 31u);
    EXPECT_EQ(info.Month, 12u);
    EXPECT_EQ(info.Year, 2127u);
    EXPECT_EQ(info.DeviceId, 0x4C20);
    EXPECT_EQ(info.SiliconRev, 1);
}

TEST_F(BootTool, KeyEndsTheWaitForARecord) {
    Sim.SetSilent(true);
    TBootTool tool(Serial, Console);
    ASSERT_TRUE(tool.OpenPort(7));
    KeyAfter = 3;
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_FALSE(tool.WriteBlock(3, data));
    EXPECT_EQ(tool.TransactionCount(), 2u);
    EXPECT_EQ(tool.FailureCount(), 2u);
    EXPECT_EQ(Sim.Records(), (std::vector<TBytes>{{1, 2, 3}, {1, 2, 3}}));
}

TEST_F(BootTool, LongestRecordFillsTheBuffer) {
    TBootTool tool(Serial, Console);
    ASSERT_TRUE(tool.OpenPort(7));
    TBytes data(255);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(tool.WriteBlock(255, data.data()));
    EXPECT_EQ(Sim.Records(), std::vector<TBytes>{data});
}

TEST_F(BootTool, OpenPortRefusesNumbersOutOfRange) {
    TBootTool tool(Serial, Console);
    EXPECT_FALSE(tool.OpenPort(0));
    EXPECT_FALSE(tool.OpenPort(257));
    EXPECT_EQ(Out, "");
    setenv("QOR_COM256", Sim.LinkPath().c_str(), 1);
    EXPECT_TRUE(tool.OpenPort(256));
    EXPECT_EQ(tool.PortName(), "COM256");
    unsetenv("QOR_COM256");
}

}  // namespace
