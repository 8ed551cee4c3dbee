/*
 * Opens a pseudo-terminal pair for the simulator. The simulator keeps the master side, which is
 * non-blocking. The slave side is set raw and held open, and its path is kept in FSlavePath so the
 * program can open it as a serial port. Write pushes bytes to the master and gives up after
 * repeated stalls. WriteUntilStuck keeps writing until the reader stops taking bytes. Read takes
 * whatever is waiting after a single poll. BindCom publishes a path in the environment variable
 * QOR_COM followed by a number.
 */
#include "tests/sim/SimPty.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace qorsim {

Pty::Pty() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // On any failure the constructor returns early, and neither descriptor is stored.
    if (master < 0) return;
    char name[128] = {};
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
        close(master);
        return;
    }
    termios t{};
    if (tcgetattr(slave, &t) == 0) {
        // Raw mode turns off echo, line editing and character translation, so binary frames pass
        // through unchanged.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    // A non-blocking master lets Write, WriteUntilStuck and Read wait only through poll, with
    // their own time limits.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    FMaster = master;
    FSlave = slave;
    FSlavePath = name;
}

Pty::~Pty() {
    if (FSlave >= 0) close(FSlave);
    if (FMaster >= 0) close(FMaster);
}

void Pty::Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    int stalls = 0;
    // Write stops after 50 stalls, each waiting at most 2 ms, or at the first error other than
    // EINTR or EAGAIN. Any bytes not yet written are then dropped without notice.
    while (done < bytes.size() && stalls < 50) {
        const ssize_t n = ::write(FMaster, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return;
        ++stalls;
        pollfd p{FMaster, POLLOUT, 0};
        ::poll(&p, 1, 2);
    }
}

bool Pty::WriteUntilStuck(const std::string& bytes, int timeoutMs) {
    if (bytes.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t at = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::write(FMaster, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            // The offset wraps, so the same bytes are written over and over until the reader
            // stops. For example, with "abc", two bytes taken puts the offset at 2, and two more
            // puts it at (2+2)%3 = 1.
            at = (at + static_cast<std::size_t>(n)) % bytes.size();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // The reader takes no bytes: stuck, or only behind, and then it
        // takes some again soon.
        pollfd p{FMaster, POLLOUT, 0};
        // The method returns true only when the master stays unwritable for 250 ms before the
        // deadline. It returns false on timeout, on an error, or for empty input.
        if (::poll(&p, 1, 250) == 0) return true;
    }
    return false;
}

std::vector<std::uint8_t> Pty::Read(int timeoutMs) {
    std::vector<std::uint8_t> out;
    pollfd p{FMaster, POLLIN, 0};
    // Read returns empty on timeout, on a poll error, or when poll reports something other than
    // readable data.
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return out;
    std::uint8_t buf[1024];
    // Read makes at most 64 reads of 1024 bytes, so one call returns up to 65536 bytes. It stops
    // at the first read that gets nothing.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(FMaster, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void BindCom(unsigned n, const std::string& path) {
    const std::string name = "QOR_COM" + std::to_string(n);
    // Any earlier value is overwritten; for example, n = 1 sets QOR_COM1 to the path.
    setenv(name.c_str(), path.c_str(), 1);
}

}  // namespace qorsim
