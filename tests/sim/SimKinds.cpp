/*
 * Turns a kind's command-line words into a name-to-value map and answers typed queries on it, then
 * checks the options against each kind's allowed list. Number gives the fallback when an option is
 * absent and rejects text that does not parse whole. BlockStopSignals must run before other
 * threads start so that they inherit the mask.
 */
#include "tests/sim/SimKinds.h"

#include <cerrno>
#include <cstdlib>

namespace qorsim {

bool SimArgs::Parse(const std::vector<std::string>& args, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--" alone and any word not starting with "--" are rejected.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            error = "unexpected argument: " + a;
            return false;
        }
        const std::string name = a.substr(2);
        // The next word is the value unless it starts with "--"; a repeated option keeps its last
        // value, and a bare switch stores an empty value, which Number then rejects.
        if (i + 1 < args.size() && args[i + 1].compare(0, 2, "--") != 0) FValues[name] = args[++i];
        else FValues[name] = "";
    }
    return true;
}

std::string SimArgs::Text(const std::string& name, const std::string& fallback) const {
    const auto it = FValues.find(name);
    return it == FValues.end() ? fallback : it->second;
}

bool SimArgs::Number(const std::string& name, std::uint32_t fallback, std::uint32_t max, std::uint32_t& value,
                     std::string& error) const {
    const auto it = FValues.find(name);
    if (it == FValues.end()) {
        value = fallback;
        return true;
    }
    const std::string& text = it->second;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x-hex and, by strtoull's rules, a leading 0 as octal: "010" is 8.
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // A leading '-' is refused because strtoull would wrap a negative number into a large value.
    if (text.empty() || text[0] == '-' || errno != 0 || end == nullptr || *end != '\0' || v > max) {
        error = "--" + name + ": not a number up to " + std::to_string(max) + ": " + text;
        return false;
    }
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The map is sorted, so the alphabetically first unknown option is reported.
std::string SimArgs::Unknown(const std::vector<std::string>& allowed) const {
    for (const auto& [name, value] : FValues) {
        bool known = false;
        for (const auto& a : allowed) known = known || a == name;
        if (!known) return "--" + name;
    }
    return {};
}

bool OnlyOptions(const SimArgs& args, const std::vector<std::string>& allowed, std::string& error) {
    const std::string bad = args.Unknown(allowed);
    if (bad.empty()) return true;
    error = "unknown option " + bad;
    return false;
}

sigset_t BlockStopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

}  // namespace qorsim
