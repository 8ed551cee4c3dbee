#include "platform/ConsoleKey.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace qor::platform {

namespace {

// Saved terminal mode; written before the signal handlers are installed and
// only read by them, so the handlers see a complete value.
struct termios gSaved;
volatile sig_atomic_t gChanged = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gOldActions[sizeof kSignals / sizeof kSignals[0]];

void RestoreTerminal() {
    if (gChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);  // TCSANOW keeps pending keys
        gChanged = 0;
    }
}

void OnTerminatingSignal(int sig) {
    RestoreTerminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

ConsoleKeyMode::ConsoleKeyMode() {
    if (gChanged || !isatty(STDIN_FILENO)) return;
    // A program started in the background leaves its controlling terminal to
    // the foreground job (changing it from here would stop us with SIGTTOU). A
    // terminal that is not ours to control (tcgetpgrp fails) has no such rule.
    if (const pid_t fg = tcgetpgrp(STDIN_FILENO); fg != -1 && fg != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &gSaved) != 0) return;
    struct termios raw = gSaved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    gChanged = 1;
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
        struct sigaction sa {};
        sa.sa_handler = OnTerminatingSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &gOldActions[i]);
    }
}

ConsoleKeyMode::~ConsoleKeyMode() {
    if (!gChanged) return;
    RestoreTerminal();
    for (std::size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &gOldActions[i], nullptr);
}

bool KeyWaiting(int fd) {
    if (!isatty(fd)) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    if (poll(&p, 1, 0) != 1) return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;  // closed terminal
    if (!(p.revents & POLLIN)) return false;
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) != 0) return false;
    return pending > 0;
}

}  // namespace qor::platform
