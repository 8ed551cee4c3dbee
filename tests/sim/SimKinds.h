#pragma once
// Device kinds that qosim can run. A kind turns its command-line options into
// a running simulation on a pseudo-terminal (or, where the kind allows
// --udp, on UDP); qosim prints where to reach it and keeps it running until
// interrupted. A new kind is a SimKind value defined next to its model, plus
// one line in the table of qosim.cpp.
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qorsim {

// A running simulation; it stops when destroyed.
class SimRunner {
public:
    virtual ~SimRunner() = default;
    virtual std::string SlavePath() const = 0;
};

// "--name value" options and bare "--flag" switches.
class SimArgs {
public:
    // False with a message for a stray argument.
    bool Parse(const std::vector<std::string>& args, std::string& error);
    bool Has(const std::string& name) const { return FValues.count(name) != 0; }
    std::string Text(const std::string& name, const std::string& fallback = {}) const;
    // A number in decimal or 0x-hex; false with a message when it is not one
    // or exceeds max.
    bool Number(const std::string& name, std::uint32_t fallback, std::uint32_t max, std::uint32_t& value,
                std::string& error) const;
    // Options not in the allowed list; empty when all are known.
    std::string Unknown(const std::vector<std::string>& allowed) const;

private:
    std::map<std::string, std::string> FValues;
};

// False with "unknown option --x" for an option not in the allowed list.
bool OnlyOptions(const SimArgs& args, const std::vector<std::string>& allowed, std::string& error);

// Blocks the stop signals (SIGINT, SIGTERM, SIGHUP) on this thread, before
// any other thread starts so that every thread inherits the block, and
// returns them for sigwait.
sigset_t BlockStopSignals();

struct SimKind {
    const char* Name;
    const char* Usage;  // the options, one line
    std::unique_ptr<SimRunner> (*Start)(const SimArgs& args, std::string& error);
};

// The kinds of this folder.
SimKind IdentityKind();
SimKind PanelKind();
SimKind KeyReaderKind();
SimKind PelnaKind();
SimKind VistorKind();
SimKind HubKind();

}  // namespace qorsim
