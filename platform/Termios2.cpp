// Only the kernel's termios2 here: <asm/termbits.h> clashes with <termios.h>.
#include "platform/Termios2.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qor::platform::detail {

namespace {

// All three parity-mode flags are cleared first, so a switch from Mark to Space leaves no PARODD
// behind; both use CMSPAR stick parity, where PARODD selects a constant 1 bit and its absence a
// constant 0.
void SetParityBits(struct termios2& t, Parity parity) {
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (parity) {
        case Parity::None: break;
        case Parity::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case Parity::Space: t.c_cflag |= PARENB | CMSPAR; break;
    }
    // Received parity never drops or marks a byte.
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK | PARMRK);
    t.c_iflag |= IGNPAR;
}

}  // namespace

// Builds the line from scratch rather than editing it: only IGNBRK stays in the input flags,
// output and local processing are off, and BOTHER in the output and the IBSHIFT-ed input speed
// fields makes the kernel take c_ispeed and c_ospeed as plain numbers.
bool ApplyLine(int fd, unsigned baud, Parity parity) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    t.c_iflag = IGNBRK;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    for (auto& c : t.c_cc) c = 0;
    // A read returns at once with whatever is buffered, possibly nothing.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    SetParityBits(t, parity);
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool ApplyParity(int fd, Parity parity) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    SetParityBits(t, parity);
    return ioctl(fd, TCSETS2, &t) == 0;
}

bool ReadLine(int fd, LineSettings& s) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return false;
    s.InputBaud = t.c_ispeed;
    s.OutputBaud = t.c_ospeed;
    s.ParityEnabled = (t.c_cflag & PARENB) != 0;
    if (!s.ParityEnabled) s.ParityBit = Parity::None;
    else if (t.c_cflag & CMSPAR) s.ParityBit = (t.c_cflag & PARODD) ? Parity::Mark : Parity::Space;
    else s.ParityBit = Parity::None;
    s.IgnoreParityErrors = (t.c_iflag & IGNPAR) != 0;
    s.CheckParity = (t.c_iflag & INPCK) != 0;
    s.Raw = (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
    switch (t.c_cflag & CSIZE) {
        case CS5: s.DataBits = 5; break;
        case CS6: s.DataBits = 6; break;
        case CS7: s.DataBits = 7; break;
        default: s.DataBits = 8; break;
    }
    return true;
}

}  // namespace qor::platform::detail
