#pragma once
// Where a COM port number leads on this machine.
#include <string>

namespace qor::platform {

// COM number N opens the path in $QOR_COM<N> when that variable is set and not
// empty, else <fallbackPrefix><N-1> ("/dev/ttyS" for QOR, "/dev/ttyACM" for boot).
// Returns an empty string for N = 0.
std::string ComPortPath(unsigned number, const char* fallbackPrefix = "/dev/ttyS");

}  // namespace qor::platform
