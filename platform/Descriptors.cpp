/*
 * Raises the process's soft limit on open descriptors as far as the hard limit and the kernel
 * allow, then splits the result into a reserve and a cap on connections. DefaultConnectionCap runs
 * both steps in that order.
 */
#include "platform/Descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>

namespace qor::platform {

namespace {

// The kernel refuses a soft limit above fs.nr_open, whatever the hard limit.
rlim_t KernelCeiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    // An unreadable or zero value falls back to 1048576.
    if (in >> value && value > 0) return static_cast<rlim_t>(value);
    return 1048576;
}

}  // namespace

std::size_t RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // The target is the hard limit, or the kernel ceiling when the hard limit is unlimited.
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) target = KernelCeiling();
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(KernelCeiling());
    if (limit.rlim_cur >= target) return static_cast<std::size_t>(limit.rlim_cur);
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return static_cast<std::size_t>(target);
    // If the raise is refused, the old soft limit stays and is returned.
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DescriptorReserve(std::size_t limit) {
    return std::max(kDescriptorReserveMin, limit / kDescriptorReserveShare);
}

std::size_t ConnectionCapFor(std::size_t limit) {
    const std::size_t reserve = DescriptorReserve(limit);
    // Never below 1, even when the reserve takes the whole limit.
    return limit > reserve ? limit - reserve : 1;
}

std::size_t DefaultConnectionCap() { return ConnectionCapFor(RaiseDescriptorLimit()); }

}  // namespace qor::platform
