#include "receivers/QoLineAssembler.h"

#include <algorithm>

TQoLineAssembler::Result TQoLineAssembler::Feed(std::uint8_t byte) {
    if (FOverlong) {
        if (byte == '\n' && FLastCR) {
            FOverlong = false;
            FLastCR = false;
            return Result::Overlong;
        }
        FLastCR = byte == '\r';
        return Result::None;
    }
    if (byte == '\n' && !FLine.empty() && FLine.back() == '\r') {
        FLine.pop_back();
        FDone.swap(FLine);
        FLine.clear();
        return Result::Line;
    }
    if (FLine.size() >= kMaxLine) {
        // The line has reached the limit without CR LF: drop it and what
        // follows up to the next CR LF (whose CR may be the byte kept last).
        FOverlong = true;
        FLastCR = byte == '\r';
        FLine.clear();
        FLine.shrink_to_fit();
        return Result::None;
    }
    // Grown by hand, so the buffer never passes the limit (doubling would).
    if (FLine.size() == FLine.capacity()) FLine.reserve(std::min(kMaxLine, 2 * FLine.capacity()));
    FLine.push_back(static_cast<char>(byte));
    return Result::None;
}

void TQoLineAssembler::Clear() {
    std::string().swap(FLine);
    std::string().swap(FDone);
    FOverlong = false;
    FLastCR = false;
}
