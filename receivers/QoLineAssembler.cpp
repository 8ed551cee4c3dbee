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
    if (FLine.size() == FLine.capacity()) ReserveWithin(FLine, FLine.size() + 1, kMaxLine);
    FLine.push_back(static_cast<char>(byte));
    return Result::None;
}

void ReserveWithin(std::string& text, std::size_t need, std::size_t cap) {
    if (need <= text.capacity()) return;
    // A fresh string reserves what it is asked (above its small buffer).
    std::string grown;
    grown.reserve(std::min(cap, std::max(need, 2 * text.capacity())));
    grown.append(text);
    text.swap(grown);
}

void TQoLineAssembler::Clear() {
    std::string().swap(FLine);
    std::string().swap(FDone);
    FOverlong = false;
    FLastCR = false;
}
