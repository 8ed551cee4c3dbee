/*
 * Keeps one program-wide pair of default master codes behind a mutex. The pair is seeded from the
 * built-in values on first access. Readers get a copy, and a new pair is checked for form before
 * it is stored.
 */
#include "core/QoMasterCode.h"

#include <mutex>

namespace {

std::mutex gLock;

// Made on first use, so a caller during start-up never sees it unset.
TQoMasterCodeDefaults& Current() {
    static TQoMasterCodeDefaults defaults = QoBuiltInMasterCodeDefaults();
    return defaults;
}

}  // namespace

TQoMasterCodeDefaults QoBuiltInMasterCodeDefaults() {
    TQoMasterCodeDefaults d;
    d.Panel = {'1', 0, 0, 0, 0, 0, 0};
    d.Hub = {'1', '2', '3', '4', 0, 0, 0};
    return d;
}

TQoMasterCodeDefaults QoMasterCodeDefaults() {
    std::lock_guard lock(gLock);
    return Current();
}

bool IsMasterCodeForm(const TQoKey& Code) {
    std::size_t digits = 0;
    while (digits < Code.size() && Code[digits] >= '0' && Code[digits] <= '9') ++digits;
    if (digits == 0) return false;
    // Any nonzero byte after the leading digits makes the form fail; for example '1','2',0,'3'
    // fails at index 3.
    for (std::size_t i = digits; i < Code.size(); ++i)
        if (Code[i] != 0) return false;
    return true;
}

bool SetQoMasterCodeDefaults(const TQoMasterCodeDefaults& Defaults) {
    // Both codes are checked before the lock is taken, so a refused pair never touches the stored
    // one.
    if (!IsMasterCodeForm(Defaults.Panel) || !IsMasterCodeForm(Defaults.Hub)) return false;
    std::lock_guard lock(gLock);
    Current() = Defaults;
    return true;
}
