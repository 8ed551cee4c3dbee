#pragma once
// Restarting the USB device behind a COM port that will not open.
#include <string>

// Reads a port name of the form "COM<n>" (the whole name: "COM", then decimal
// digits, n from 1 to 256). False for anything else.
bool ParseComName(const std::string& name, unsigned& number);

// The USB device node (<devRoot>/bus/usb/BBB/DDD) of the USB device whose tty is
// the one COM<n> opens, found through sysfs. Empty when the name is no COM name,
// the tty does not exist or is no USB device. The roots are parameters so the
// lookup can be tried on a made-up tree.
std::string FindPortUsbDevice(const std::string& portName, const std::string& sysRoot = "/sys",
                              const std::string& devRoot = "/dev");

// Asks the kernel to reset the USB device of the port (it re-enumerates and its
// tty comes back). True when the device was found and we had the right to reset
// it; the outcome of the reset itself is not waited for.
bool ResetPort(const std::string& portName);
