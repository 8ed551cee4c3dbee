#pragma once
// The process's open-descriptor limit, and how many connections a TCP server
// of a receiver may hold when its owner set no cap of its own.
//
// A receiver raises the soft RLIMIT_NOFILE to the hard limit when it starts,
// so the host's fleet is bounded by what the system allows and not by the
// soft default (often 1024). The default cap of a server is that raised
// limit less a reserve kept for the rest of the host (its files, serial
// ports, other servers, the desktop program's own descriptors): one
// sixteenth of the limit, and never less than 64.
#include <cstddef>

namespace qor::platform {

inline constexpr std::size_t kDescriptorReserveMin = 64;
inline constexpr std::size_t kDescriptorReserveShare = 16;  // the reserve is limit / 16, at least the minimum

// Raises the soft limit to the hard one (to the kernel's per-process ceiling
// when the hard limit is unlimited). Returns the soft limit in force after,
// which is the old one when it could not be raised.
std::size_t RaiseDescriptorLimit();

// The descriptors kept back for the host out of limit.
std::size_t DescriptorReserve(std::size_t limit);

// Connections that limit leaves a server: limit less the reserve, at least 1.
std::size_t ConnectionCapFor(std::size_t limit);

// Raises the limit and gives the default cap of a server under it.
std::size_t DefaultConnectionCap();

}  // namespace qor::platform
