#pragma once
// A simulated line: a pseudo-terminal whose master side is served by a thread
// that finds requests, hands them to the device models on the line and writes
// their replies, bent by the faults injected for the next replies (Fault,
// SimTransport.h; the UDP-only kinds are served as plain replies here).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/SimPty.h"
#include "tests/sim/SimTransport.h"

namespace qorsim {

class LinkSim : public SimLine {
public:
    LinkSim();
    ~LinkSim() override;

    bool Ok() const override { return FPty.Ok(); }
    std::string SlavePath() const override { return FPty.SlavePath(); }
    int SlaveFd() const { return FPty.SlaveFd(); }

private:
    void Run() override;
    void Serve(const SimRequest& request);
    // Sends the reply; true when a Late fault holds it back instead.
    bool Reply(const SimRequest& request, const Bytes& reply, const std::optional<Fault>& fault);
    void SendLate(const Bytes& frame);

    Pty FPty;
    std::vector<std::uint8_t> FInput;
};

}  // namespace qorsim
