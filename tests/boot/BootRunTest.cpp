// The real boot programs against the boot-loader model: standard output byte for
// byte, the exit code, and what the device received.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "BootTestUtil.h"
#include "tests/sim/BootLoaderSim.h"

using namespace boottest;
using qorsim::TBootFault;
using qorsim::TBootLoaderSim;
using TBytes = std::vector<std::uint8_t>;

namespace {

// QOR_BOOT_BINARY and QOR_BOOT_TESTIMAGE_BINARY come from the build. Only
// NoArgumentsUseCom1AndTheBuiltInImage runs the second program, and it expects that program's
// built-in records.
const std::string kBoot = QOR_BOOT_BINARY;
const std::string kBootWithImage = QOR_BOOT_TESTIMAGE_BINARY;

constexpr std::uint32_t kId = 0xA1B2C3D4u;
constexpr std::uint8_t kRev = 0x07;
// Must match the values SetUp passes to SetDeviceInfo (kId, kRev, 28.2.2023), because each
// expected "{id}" is replaced by this text.
const std::string kIdLine = IdLine(kId, kRev, 28, 2, 2023);

// Records 2 (a b), 0 and 1 (c).
const TBytes kImage = {2, 'a', 'b', 0, 1, 'c'};

// The one-byte request 0x01 that every run reaching the device sends first, before any record.
TBytes DI() { return {0x01}; }
// One request per image record: 0x05, then the record's data without its length byte. W("ab") is
// {0x05,'a','b'}, and W("") is just {0x05}, so an empty record still costs one request.
TBytes W(const std::string& data) {
    TBytes r(data.size() + 1, 0x05);
    for (std::size_t i = 0; i < data.size(); ++i) r[i + 1] = static_cast<std::uint8_t>(data[i]);
    return r;
}

// Environment variable through which a run maps port n to a device path, e.g. Com(3) is
// "QOR_COM3".
std::string Com(unsigned n) { return "QOR_COM" + std::to_string(n); }

class BootRun : public ::testing::Test {
protected:
    // A failed Start ends the test here. The chip word set below is the default for the plain
    // tests, and the table test overrides it per case.
    void SetUp() override {
        ASSERT_TRUE(Sim.Start());
        Sim.SetDeviceInfo(kId, kRev, TBootLoaderSim::DateWord(28, 2, 2023), 0x1243);
    }
    TBootLoaderSim Sim;
    // Each test gets its own directory, removed with everything in it when the fixture is
    // destroyed.
    TTempDir Dir;
};

struct TRunCase {
    const char* Name;
    std::vector<std::string> Args;  // "{image}" stands for the image file
    TBytes Image;
    unsigned SimCom;  // the COM number that leads to the model
    std::uint16_t Chip;
    // Request number and fault, handed to AddFault. Numbers count every request the model
    // receives, repeats included. In SilenceRepeatsTheRequest, faults 1 and 3 hit the first DI and
    // the first W("ab"), and the repeats are requests 2 and 4.
    std::vector<std::pair<unsigned, TBootFault>> Faults;
    std::string Out;  // after the banner; "{id}" stands for the identification line
    int ExitCode;
    // Every request the model received, in order, repeats included.
    std::vector<TBytes> Requests;
};

// Lets gtest show only the case name instead of a byte dump of the whole struct.
void PrintTo(const TRunCase& c, std::ostream* os) { *os << c.Name; }

// The search resumes after the inserted value, so a value that contains the key is not expanded
// again. Expand("{image}", "{image}", "/d/image.bin") gives "/d/image.bin".
std::string Expand(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// Each counter is four digits followed by four backspaces, so "Ok" plus two spaces covers all four
// digit columns on a terminal.
const std::string kDone = "Ok  \nClose ISP...Ok\n";
const std::string kDownload = "Check Device...{id}PIC18F2550.0003 Ok\nDownload Memory...";

// In these cases a later COM argument overrides an earlier one (-3 then -5 reaches COM5). The
// "Transaction" line appears only with -v. There, "all" counts every request and "err" counts the
// repeats, e.g. six requests with two silenced ones give all=6, err=2. In
// LastRecordTooLongSendsNothing, the 3-byte record has only one byte left, so the whole image is
// refused before any port traffic.
const TRunCase kRunCases[] = {
    {"ArgumentsInAnyOrderLaterWins",
     {"-3", "-v", "{image}", "-5"},
     kImage,
     5,
     0x1243,
     {},
     kDownload + Counters(3) + kDone + "Transaction: all=4, err=0\n",
     0,
     {DI(), W("ab"), W(""), W("c")}},
    {"QuietWithoutVerbose",
     {"{image}", "-2"},
     kImage,
     2,
     0x1243,
     {},
     kDownload + Counters(3) + kDone,
     0,
     {DI(), W("ab"), W(""), W("c")}},
    {"VerboseAnySpelling",
     {"-verbose", "-07", "{image}"},
     kImage,
     7,
     0x1243,
     {},
     kDownload + Counters(3) + kDone + "Transaction: all=4, err=0\n",
     0,
     {DI(), W("ab"), W(""), W("c")}},
    {"Pic18f14k50",
     {"-4", "{image}"},
     {1, 'x'},
     4,
     0x4762,
     {},
     "Check Device...{id}PIC18F14K50.0002 Ok\nDownload Memory..." + Counters(1) + kDone,
     0,
     {DI(), W("x")}},
    {"Pic18f25j50",
     {"-4", "{image}"},
     {1, 'x'},
     4,
     0x4C3F,
     {},
     "Check Device...{id}PIC18F25J50.001F Ok\nDownload Memory..." + Counters(1) + kDone,
     0,
     {DI(), W("x")}},
    {"UnknownChip", {"-6", "{image}"}, kImage, 6, 0x1300, {}, "Check Device...{id}1300.0000 Error\n", 1, {DI()}},
    {"UnknownChipKeepsSiliconRevision",
     {"-6", "{image}"},
     kImage,
     6,
     0x12A5,
     {},
     "Check Device...{id}12A0.0005 Error\n",
     1,
     {DI()}},
    {"WrongEchoToDeviceInfo",
     {"-8", "{image}"},
     kImage,
     8,
     0x1243,
     {{1, TBootFault::WrongEcho}},
     "Check Device...Error\n",
     1,
     {DI()}},
    {"WrongEchoToRecord",
     {"-8", "{image}"},
     kImage,
     8,
     0x1243,
     {{3, TBootFault::WrongEcho}},
     kDownload + Counters(2) + "Error\n",
     1,
     {DI(), W("ab"), W("")}},
    {"SilenceRepeatsTheRequest",
     {"-9", "-v", "{image}"},
     kImage,
     9,
     0x1243,
     {{1, TBootFault::Silence}, {3, TBootFault::Silence}},
     kDownload + Counters(3) + kDone + "Transaction: all=6, err=2\n",
     0,
     {DI(), DI(), W("ab"), W("ab"), W(""), W("c")}},
    {"ShortDeviceInfoReplyRepeats",
     {"-9", "-v", "{image}"},
     kImage,
     9,
     0x1243,
     {{1, TBootFault::ShortReply}},
     kDownload + Counters(3) + kDone + "Transaction: all=5, err=1\n",
     0,
     {DI(), DI(), W("ab"), W(""), W("c")}},
    {"SplitReplyIsReadWhole",
     {"-9", "-v", "{image}"},
     kImage,
     9,
     0x1243,
     {{1, TBootFault::SplitReply}, {2, TBootFault::SplitReply}},
     kDownload + Counters(3) + kDone + "Transaction: all=4, err=0\n",
     0,
     {DI(), W("ab"), W(""), W("c")}},
    {"LastRecordTooLongSendsNothing",
     {"-1", "{image}"},
     {2, 'a', 'b', 3, 'c'},
     1,
     0x1243,
     {},
     "Can't Load Source\n",
     1,
     {}},
    {"EmptyFileIsNoImage", {"-1", "{image}"}, {}, 1, 0x1243, {}, "Can't Load Source\n", 1, {}},
    {"MissingFileIsNoImage",
     {"-1", "/nonexistent/boot/image.bin"},
     kImage,
     1,
     0x1243,
     {},
     "Can't Load Source\n",
     1,
     {}},
};

// Combines the fixture with the case parameter, so every case starts with a fresh model and a
// fresh temporary directory.
class BootRunTable : public BootRun, public ::testing::WithParamInterface<TRunCase> {};

TEST_P(BootRunTable, OutputExitCodeAndRecords) {
    const TRunCase& c = GetParam();
    // Must come before the run starts, because the model answers the first request with this chip
    // word.
    Sim.SetDeviceInfo(kId, kRev, TBootLoaderSim::DateWord(28, 2, 2023), c.Chip);
    for (const auto& [n, fault] : c.Faults) Sim.AddFault(n, fault);
    // Written even when the case names another path, as MissingFileIsNoImage does, so "{image}"
    // always has a real file to point to.
    const std::string image = Dir.Write("image.bin", c.Image);
    std::vector<std::string> args;
    for (const auto& a : c.Args) args.push_back(Expand(a, "{image}", image));
    // Every other COM number named leads nowhere.
    std::vector<std::pair<std::string, std::string>> env{{Com(c.SimCom), Sim.LinkPath()}};
    // Every other COM1 to COM9 points at a path that does not exist, so a run that opens the wrong
    // port fails instead of reaching the model. TBootRun also drops any inherited QOR_COM
    // variables.
    for (unsigned n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u})
        if (n != c.SimCom) env.emplace_back(Com(n), Dir.Path() + "/missing");

    const TRunResult r = RunBoot(kBoot, args, env);
    // Stops before comparing output that a killed run left incomplete.
    ASSERT_FALSE(r.TimedOut) << Visible(r.Out);
    const std::string expected = Banner() + Expand(c.Out, "{id}", kIdLine);
    EXPECT_EQ(r.Out, expected) << "got:\n" << Visible(r.Out) << "\nwanted:\n" << Visible(expected);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Err;
    // Checked even for failing runs; an empty list proves nothing reached the device.
    EXPECT_EQ(Sim.Requests(), c.Requests);
}

// Tests are named after TRunCase::Name, so names must stay unique and contain only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BootRunTable, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Arguments refused before any port is opened.
TEST_F(BootRun, BadComArgumentsGiveTheUsage) {
    // The image exists, so only the argument can cause the refusal.
    const std::string image = Dir.Write("image.bin", kImage);
    // Refused spellings include port zero, signs, a double dash, an embedded space and the
    // uppercase "-V". Each one follows a valid "-v", so an earlier good argument does not rescue a
    // bad one.
    for (const char* bad : {"-x", "-0", "-", "-+3", "--3", "- 3", "-V"}) {
        const TRunResult r = RunBoot(kBoot, {"-v", bad, image}, {{Com(1), Sim.LinkPath()}});
        EXPECT_EQ(r.Out, Banner() + "Invoke:\nboot <-COMNUM> <-verbose> <bootfile>\n") << bad;
        EXPECT_EQ(r.ExitCode, 1) << bad;
    }
    // The first bad argument ends the parsing, whatever follows.
    const TRunResult r = RunBoot(kBoot, {"-x", "-3"}, {{Com(3), Sim.LinkPath()}});
    EXPECT_EQ(r.Out, Banner() + "Invoke:\nboot <-COMNUM> <-verbose> <bootfile>\n");
    // No request at all shows that the port was never used.
    EXPECT_EQ(Sim.RequestCount(), 0u);
}

TEST_F(BootRun, ComNumbersAbove256AreNotOpened) {
    const std::string image = Dir.Write("image.bin", kImage);
    // Port 4294967297 would wrap to 1 in 32-bit arithmetic, and COM1 leads to the model. The
    // expected text instead shows the number held at 4294967295.
    const std::pair<const char*, const char*> cases[] = {
        {"-257", "Can't Open COM257\n"},
        {"-4294967295", "Can't Open COM4294967295\n"},
        {"-99999999999999999999999", "Can't Open COM4294967295\n"},  // no wrap-around to a small number
        {"-4294967297", "Can't Open COM4294967295\n"},
    };
    for (const auto& [arg, text] : cases) {
        const TRunResult r = RunBoot(kBoot, {arg, image}, {{Com(1), Sim.LinkPath()}});
        EXPECT_EQ(r.Out, Banner() + text) << arg;
        EXPECT_EQ(r.ExitCode, 1) << arg;
    }
    // Zero after all four runs confirms that none of them reached COM1.
    EXPECT_EQ(Sim.RequestCount(), 0u);
}

TEST_F(BootRun, NoArgumentsUseCom1AndTheBuiltInImage) {
    // Three records of 3, 0 and 4 bytes. This must equal the image built into kBootWithImage,
    // hence three counters in the expected output.
    const TBytes builtin = {3, 0x10, 0x11, 0x12, 0, 4, 0x20, 0x21, 0x22, 0x23};
    const TRunResult r = RunBoot(kBootWithImage, {}, {{Com(1), Sim.LinkPath()}});
    EXPECT_EQ(r.Out, Banner() + Expand(kDownload, "{id}", kIdLine) + Counters(3) + kDone) << Visible(r.Out);
    EXPECT_EQ(r.ExitCode, 0);
    // Compares payloads after RecordsOf strips the length bytes.
    EXPECT_EQ(Sim.Records(), RecordsOf(builtin));
}

TEST_F(BootRun, WithoutABuiltInImageAFileIsNeeded) {
    // QOR_BOOT_HAS_BUILTIN_IMAGE comes from the build; with an image built in, running without a
    // file succeeds, so the test does not apply.
    if (QOR_BOOT_HAS_BUILTIN_IMAGE) GTEST_SKIP() << "this build has a firmware image built in";
    const TRunResult r = RunBoot(kBoot, {}, {{Com(1), Sim.LinkPath()}});
    EXPECT_EQ(r.Out, Banner() + "Can't Load Source\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(Sim.RequestCount(), 0u);
}

// A device that never answers: the request is repeated every read time-out until
// the operator presses a key.
TEST_F(BootRun, SilentDeviceWaitsForAKey) {
    // The model never answers, so the tool keeps repeating the first request.
    Sim.SetSilent(true);
    const std::string image = Dir.Write("image.bin", kImage);
    // Passing true gives the program a pseudo-terminal as standard input, so PressKey can reach
    // it.
    TBootRun run(kBoot, {"-2", image}, {{Com(2), Sim.LinkPath()}}, true);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(Sim.WaitForRequests(3, 10000));
    run.PressKey();
    const TRunResult r = run.Finish(10000);
    ASSERT_FALSE(r.TimedOut);
    // The key ends the wait with an error, and no record is sent.
    EXPECT_EQ(r.Out, Banner() + "Check Device...Error\n") << Visible(r.Out);
    EXPECT_EQ(r.ExitCode, 1);
    const auto requests = Sim.Requests();
    ASSERT_GE(requests.size(), 3u);
    for (const auto& q : requests) EXPECT_EQ(q, DI());
    // Paced by the read time-out, not sent back to back (the bound leaves room for
    // the model's own wake-up delays on a busy machine).
    const auto times = Sim.RequestTimes();
    // Checked for every pair of consecutive requests, so a single back-to-back repeat fails the
    // test.
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 50000);
}

// Redirected standard input never counts as a key: the wait goes on.
TEST_F(BootRun, RedirectedInputIsNoKey) {
    Sim.SetSilent(true);
    const std::string image = Dir.Write("image.bin", kImage);
    // Passing false gives the program /dev/null as standard input instead of a terminal.
    TBootRun run(kBoot, {"-2", image}, {{Com(2), Sim.LinkPath()}}, false);
    ASSERT_TRUE(run.Started());
    // Four requests without any key prove the wait did not end on input from /dev/null.
    ASSERT_TRUE(Sim.WaitForRequests(4, 10000));
    // A zero deadline has already passed, so the program is killed at once; Pump still drains the
    // output for up to 2000 ms.
    const TRunResult r = run.Finish(0);  // still waiting: killed
    EXPECT_TRUE(r.TimedOut);
    // Output ends at "Check Device..." with no "Error", since the program never gave up.
    EXPECT_EQ(r.Out, Banner() + "Check Device...");
}

TEST_F(BootRun, MissingPortIsRetriedUntilAKey) {
    const std::string image = Dir.Write("image.bin", kImage);
    const std::string tryLine = "Can't Open COM2, No such file or directory\n";
    // COM2 is mapped to a path in the temporary directory that is never created.
    TBootRun run(kBoot, {"-2", image}, {{Com(2), Dir.Path() + "/gone"}}, true);
    ASSERT_TRUE(run.Started());
    // Two retry lines in a row prove that the open is repeated, not attempted just once.
    ASSERT_TRUE(run.WaitOutput([&](const std::string& out) { return out.find(tryLine + tryLine) != std::string::npos; },
                               10000));
    run.PressKey();
    const TRunResult r = run.Finish(10000);
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 1);
    // One or more retry lines, then a final line without the system reason once the key is
    // pressed.
    EXPECT_TRUE(std::regex_match(r.Out, std::regex(Banner() + "(" + tryLine + ")+Can't Open COM2\n")))
        << Visible(r.Out);
}

// The port disappears while a record waits for its answer and comes back: the
// tool reports the port error, waits for the port, and sends the record again.
TEST_F(BootRun, PortThatVanishesAndComesBack) {
    // Request 3 is W(""), after DI and W("ab"), so the port vanishes while the empty record waits
    // for its answer.
    Sim.AddFault(3, TBootFault::Vanish);
    Sim.SetVanishMs(300);
    const std::string image = Dir.Write("image.bin", kImage);
    const TRunResult r = RunBoot(kBoot, {"-4", "-v", image}, {{Com(4), Sim.LinkPath()}});
    ASSERT_FALSE(r.TimedOut);
    EXPECT_EQ(r.ExitCode, 0) << Visible(r.Out);
    // Counters 1 and 2 are printed before the port fails.
    const std::string head = Banner() + Expand(kDownload, "{id}", kIdLine) + Counters(2);
    // Counter 3 appears once the port is back. The repeated empty record makes five requests with
    // one error.
    const std::string tail = "0003\b\b\b\b" + kDone + "Transaction: all=5, err=1\n";
    const std::string waitLine = "Can't Open COM4, No such file or directory\n";
    ASSERT_GE(r.Out.size(), head.size() + tail.size()) << Visible(r.Out);
    EXPECT_EQ(r.Out.substr(0, head.size()), head) << Visible(r.Out);
    EXPECT_EQ(r.Out.substr(r.Out.size() - tail.size()), tail) << Visible(r.Out);
    std::string middle = r.Out.substr(head.size(), r.Out.size() - head.size() - tail.size());
    const std::string error = "\nCOM4 Error, Input/output error\n";
    ASSERT_EQ(middle.substr(0, error.size()), error) << Visible(r.Out);
    middle.erase(0, error.size());
    while (middle.compare(0, waitLine.size(), waitLine) == 0) middle.erase(0, waitLine.size());
    EXPECT_EQ(middle, "") << Visible(r.Out);
    // W("") appears twice: once lost with the port, once answered.
    EXPECT_EQ(Sim.Requests(), (std::vector<TBytes>{DI(), W("ab"), W(""), W(""), W("c")}));
}

}  // namespace
