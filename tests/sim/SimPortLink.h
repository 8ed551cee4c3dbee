#pragma once
// A simulated line served in the program's own thread: an in-process serial
// port (a FakeSerialPort) whose writes go straight to the device models on
// the line, and whose reads take their replies, bent by the faults injected
// for the next replies. Nothing answers from another thread, so a normal
// answer is there before the program reads it, however busy the machine is;
// a silent line reads nothing at once, as a line whose time-out has passed.
//
// A Late reply is held back until the program has given up on it: it comes
// after its next request (past that request's purge), or, released or the
// faults cleared first, it counts as sent and is gone, as the next request's
// purge would take it. Split replies come whole; the UDP-only kinds are plain
// replies, as on a pseudo-terminal.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/FakeSerialPort.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

class PortLinkSim : public SimLine {
public:
    PortLinkSim();
    ~PortLinkSim() override;

    bool Ok() const override { return true; }
    std::string SlavePath() const override { return "in-process"; }

    // A port for the program's channel (its port factory): each call makes a
    // new one, which takes over the line from the one before.
    std::unique_ptr<qor::platform::SerialPort> MakePort();

    void ClearFaults() override;
    void ReleaseLate() override;

private:
    void Run() override {}
    void Written(qor::platform::FakeSerialPort& port, const Bytes& bytes);

    // A late reply released before the next request: it came, and the next
    // request's purge took it.
    void LateGone();

    Bytes FInput;
};

}  // namespace qorsim
