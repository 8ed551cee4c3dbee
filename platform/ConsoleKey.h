#pragma once
// The console's "a key is waiting" test, for console programs that let the
// operator end a waiting loop with any key.
//
// A key counts only when the input is a terminal with a key press pending. A
// closed or redirected input (a file, a pipe, /dev/null, a hung-up terminal) is
// never a key press. The key itself is not read: it stays pending, so once a key
// was pressed every later test is true as well.

namespace qor::platform {

// While alive, puts the terminal on standard input into non-canonical mode
// without echo, so a single key press is visible at once (not only after Enter).
// The terminal's mode is restored when this goes, on normal exit and on a
// terminating signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Does nothing when
// standard input is not a terminal or the program runs in the background.
// One instance per process.
class ConsoleKeyMode {
public:
    ConsoleKeyMode();
    ~ConsoleKeyMode();
    ConsoleKeyMode(const ConsoleKeyMode&) = delete;
    ConsoleKeyMode& operator=(const ConsoleKeyMode&) = delete;
};

// True only when fd is a terminal with at least one input byte pending.
bool KeyWaiting(int fd = 0);

}  // namespace qor::platform
