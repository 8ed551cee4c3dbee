#pragma once
// Splits a byte stream into text lines ended by CR LF, for the receiver
// families whose peers send lines (a base station on a serial line, panels
// over TCP, where a line may come in several reads).
//
// A line is the bytes before CR LF. An LF after an empty line or after a byte
// other than CR is an ordinary byte of the line. A line that reaches kMaxLine
// bytes without CR LF is dropped up to the next CR LF, which yields one
// Overlong result; so at most kMaxLine bytes are ever kept, and neither of the
// two buffers (the line being cut, the last line handed out) grows beyond
// that, whatever is fed: Capacity() is at most 2 * kMaxLine.
#include <cstddef>
#include <cstdint>
#include <string>

// Makes room in text for need bytes in all, never more than cap: the buffer
// grows at least twofold, as a string's would, but to exactly the size
// chosen (a string's own reserve may double past what it is asked).
void ReserveWithin(std::string& text, std::size_t need, std::size_t cap);

class TQoLineAssembler {
public:
    static constexpr std::size_t kMaxLine = 4096;

    enum class Result : std::uint8_t { None, Line, Overlong };

    // Feeds one byte. Line: Line() holds the line (without CR LF) until the
    // next Feed. Overlong: an overlong line has just ended.
    Result Feed(std::uint8_t byte);
    const std::string& Line() const { return FDone; }
    // Forgets the partial line (and an overlong line being dropped).
    void Clear();
    // Bytes of the partial line kept for the next Feed.
    std::size_t Pending() const { return FLine.size(); }
    // Bytes the assembler holds (its buffers' capacity).
    std::size_t Capacity() const { return FLine.capacity() + FDone.capacity(); }

private:
    std::string FLine;
    std::string FDone;
    bool FOverlong = false;
    bool FLastCR = false;  // while overlong: the last dropped byte was CR
};
