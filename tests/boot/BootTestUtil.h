#pragma once
// Helpers of the boot tests: temporary folders, and running a boot program with
// its standard output captured and, when asked, a pseudo-terminal as standard
// input on which the test "presses a key".
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace boottest {

// A private temporary folder, removed with its files when it goes.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    // Writes a file in the folder and returns its path.
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

private:
    std::string FPath;
};

struct TRunResult {
    std::string Out;  // standard output, byte for byte
    std::string Err;
    int ExitCode = -1;  // -1 when killed
    bool TimedOut = false;
};

// One run of a program. Its environment is the test's without any QOR_COM<n>,
// plus Env. With KeyTerminal, standard input is a pseudo-terminal the test
// can type on (PressKey); else it is /dev/null.
class TBootRun {
public:
    TBootRun(std::string program, std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env,
             bool keyTerminal);
    ~TBootRun();
    TBootRun(const TBootRun&) = delete;
    TBootRun& operator=(const TBootRun&) = delete;

    bool Started() const { return FPid > 0; }
    // Reads output until until(output) holds or the program ends; false after deadlineMs.
    bool WaitOutput(const std::function<bool(const std::string&)>& until, int deadlineMs);
    void PressKey();
    // Collects the rest of the output and the exit code; kills the program at the deadline.
    TRunResult Finish(int deadlineMs);

private:
    bool Pump(int timeoutMs);  // false when both outputs are closed

    pid_t FPid = -1;
    int FOut = -1;
    int FErr = -1;
    int FKeyMaster = -1;
    TRunResult FResult;
};

// Runs a program to its end without any interaction.
TRunResult RunBoot(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}, int deadlineMs = 20000);

// Expected texts.
std::string Banner();
std::string IdLine(std::uint32_t id, std::uint8_t rev, unsigned day, unsigned month, unsigned year);
std::string Counters(unsigned records);  // "0001\b\b\b\b0002\b\b\b\b..."
// The records of an image, in order.
std::vector<std::vector<std::uint8_t>> RecordsOf(const std::vector<std::uint8_t>& image);
// Shows control characters, for readable failure messages.
std::string Visible(const std::string& text);

}  // namespace boottest
