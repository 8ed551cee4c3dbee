/*
 * Runs the boot program as a child process and builds the text the tests compare it with. TTempDir
 * gives each test a private directory for image files. TBootRun starts the program with standard
 * output and standard error on pipes, and standard input on a pseudo-terminal or /dev/null. Pump
 * collects output, and both WaitOutput and Finish loop on it, while PressKey types into the
 * terminal. The expected order is construct, optionally wait for output or press a key, then
 * Finish. The destructor kills a child that is still running.
 */
#include "BootTestUtil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "boot/BootTool.h"

extern char** environ;

namespace boottest {

namespace {

// Uses the steady clock, so deadlines are unaffected by changes to the wall clock.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TTempDir::TTempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in place and
    // creates the directory.
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-boottest-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) FPath = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    if (!FPath.empty()) std::filesystem::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const std::string path = FPath + "/" + name;
    // An empty vector writes an empty file, which EmptyFileIsNoImage relies on.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TBootRun::TBootRun(std::string program, std::vector<std::string> args,
                   std::vector<std::pair<std::string, std::string>> env, bool keyTerminal) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QOR_COM", 7) != 0) envText.emplace_back(*e);
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // The close-on-exec descriptors reach the child only through the dup2 actions below, which
    // give it copies without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    int in = -1;
    // A pseudo-terminal slave makes standard input a terminal for the tool. O_NOCTTY keeps it from
    // becoming the test's controlling terminal.
    if (keyTerminal) {
        FKeyMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (FKeyMaster < 0 || ::grantpt(FKeyMaster) != 0 || ::unlockpt(FKeyMaster) != 0 ||
            ::ptsname_r(FKeyMaster, name, sizeof name) != 0)
            return;
        in = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    } else {
        in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (in < 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) FPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its own write ends, so reading these reaches end-of-file once the
    // child side closes them.
    FOut = out[0];
    FErr = err[0];
}

TBootRun::~TBootRun() {
    // Kill and reap, so a test that never calls Finish leaves no stray process. Finish sets FPid
    // to -1 after reaping.
    if (FPid > 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, nullptr, 0);
    }
    for (int fd : {FOut, FErr, FKeyMaster})
        if (fd >= 0) ::close(fd);
}

// Returns false only when both pipes are closed. A timeout or a read returns true. poll skips
// entries whose descriptor is negative, so a closed pipe is simply not watched. End of file, or an
// error other than EINTR, closes that pipe.
bool TBootRun::Pump(int timeoutMs) {
    struct pollfd fds[2] = {};
    fds[0].fd = FOut;
    fds[0].events = POLLIN;
    fds[1].fd = FErr;
    fds[1].events = POLLIN;
    if (FOut < 0 && FErr < 0) return false;
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? FResult.Out : FResult.Err).append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (i == 0 ? FOut : FErr) = -1;
        }
    }
    return true;
}

// Polls in slices of at most 50 ms so the predicate is rechecked often. Once both pipes are
// closed, it checks the predicate one last time.
bool TBootRun::WaitOutput(const std::function<bool(const std::string&)>& until, int deadlineMs) {
    const std::int64_t deadline = NowMs() + deadlineMs;
    while (!until(FResult.Out)) {
        const std::int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        if (!Pump(static_cast<int>(std::min<std::int64_t>(left, 50)))) return until(FResult.Out);
    }
    return true;
}

void TBootRun::PressKey() {
    if (FKeyMaster >= 0) {
        // Without a terminal this does nothing, which matches a run whose input is /dev/null.
        [[maybe_unused]] const ssize_t n = ::write(FKeyMaster, "k", 1);
    }
}

TRunResult TBootRun::Finish(int deadlineMs) {
    const std::int64_t deadline = NowMs() + deadlineMs;
    while (FPid > 0) {
        int status = 0;
        // WNOHANG lets the loop keep pumping, so a child blocked on a full pipe cannot stall the
        // wait.
        const pid_t r = ::waitpid(FPid, &status, WNOHANG);
        if (r == FPid) {
            // A child ended by a signal reports -1.
            FResult.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            FPid = -1;
            break;
        }
        if (NowMs() >= deadline) {
            FResult.TimedOut = true;
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
            FPid = -1;
            break;
        }
        Pump(20);
    }
    // The rest of the output; the pipes close with the program (bounded by the deadline too).
    while (NowMs() < deadline + 2000 && Pump(20)) {}
    return FResult;
}

TRunResult RunBoot(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env, int deadlineMs) {
    // Standard input is /dev/null, so these runs can never see a key.
    TBootRun run(program, args, env, false);
    if (!run.Started()) {
        TRunResult r;
        r.Err = "could not start " + program;
        return r;
    }
    return run.Finish(deadlineMs);
}

// Taken from the tool's own header, so the expected text follows any change to the banner.
std::string Banner() { return std::string(BootBanner); }

std::string IdLine(std::uint32_t id, std::uint8_t rev, unsigned day, unsigned month, unsigned year) {
    char text[128];
    // IdLine(0xA1B2C3D4, 7, 28, 2, 2023) gives "ID:A1B2C3D4, REV:07 28.02.2023, CHIP:".
    std::snprintf(text, sizeof text, "ID:%08X, REV:%02X %02u.%02u.%04u, CHIP:", id, rev, day, month, year);
    return text;
}

std::string Counters(unsigned records) {
    std::string s;
    char text[16];
    for (unsigned k = 1; k <= records; ++k) {
        // Counters(2) gives "0001\b\b\b\b0002\b\b\b\b".
        std::snprintf(text, sizeof text, "%04u\b\b\b\b", k);
        s += text;
    }
    return s;
}

// Splits a length-prefixed image into payloads, e.g. {2,'a','b',0,1,'c'} becomes "ab", an empty
// record and "c". Callers pass images whose every length fits the bytes after it.
std::vector<std::vector<std::uint8_t>> RecordsOf(const std::vector<std::uint8_t>& image) {
    std::vector<std::vector<std::uint8_t>> records;
    std::size_t p = 0;
    while (p < image.size()) {
        const std::size_t n = image[p];
        records.emplace_back(image.begin() + static_cast<std::ptrdiff_t>(p + 1),
                             image.begin() + static_cast<std::ptrdiff_t>(p + 1 + n));
        p += n + 1;
    }
    return records;
}

std::string Visible(const std::string& text) {
    std::string s;
    for (const char c : text) {
        // Keeps real line breaks after each "\n" marker, so failure messages stay readable line by
        // line.
        if (c == '\n') s += "\\n\n";
        else if (c == '\b') s += "\\b";
        else s += c;
    }
    return s;
}

}  // namespace boottest
