#pragma once
// termios2 access, kept apart: the kernel header it needs cannot meet <termios.h>.
#include "platform/SerialPort.h"

namespace qor::platform::detail {

// Sets a raw 8-bit line at any baud rate with the given parity bit; received
// parity is ignored (IGNPAR, no INPCK). Uses TCSETS2 and BOTHER.
bool ApplyLine(int fd, unsigned baud, Parity parity);
// Changes the parity bit only, keeping everything else.
bool ApplyParity(int fd, Parity parity);
bool ReadLine(int fd, LineSettings& settings);

}  // namespace qor::platform::detail
