// The assemblers that cut a connection's bytes into lines, messages and
// frames hold what they keep, never what arrived: one read far above their
// limit leaves no more than the limit behind, and the next message still
// comes whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "receivers/QoLineAssembler.h"
#include "receivers/bolva/QoBolvaProtocol.h"

namespace {

// One assembler behind a common face: feed one read, get what it completed,
// and the bytes it holds.
struct Assembler {
    std::function<std::vector<std::string>(const std::string&)> Feed;
    std::function<std::size_t()> Capacity;
};

Assembler Lines() {
    auto a = std::make_shared<TQoLineAssembler>();
    return {[a](const std::string& read) {
                std::vector<std::string> out;
                for (const char c : read)
                    if (a->Feed(static_cast<std::uint8_t>(c)) == TQoLineAssembler::Result::Line)
                        out.push_back(a->Line());
                return out;
            },
            [a] { return a->Capacity(); }};
}

Assembler BolvaText() {
    auto a = std::make_shared<TBolvaTextAssembler>();
    return {[a](const std::string& read) { return a->Feed(read); }, [a] { return a->Capacity(); }};
}

Assembler BolvaFrames() {
    auto a = std::make_shared<TBolvaFrameAssembler>();
    return {[a](const std::string& read) {
                std::vector<std::string> out;
                for (const auto& f : a->Feed(reinterpret_cast<const std::uint8_t*>(read.data()), read.size()))
                    out.emplace_back(f.begin(), f.end());
                return out;
            },
            [a] { return a->Capacity(); }};
}

}  // namespace

TEST(RxAssembler, AReadFarAboveTheLimitLeavesNoMoreThanTheLimitHeld) {
    constexpr std::size_t kFlood = std::size_t{16} << 20;
    const std::string paren = "(77,1,U01,7)";
    struct Row {
        const char* Name;
        std::function<Assembler()> Make;
        std::size_t Limit;  // bytes the assembler may hold
        std::string Flood;  // one read
        std::string Good;   // then a message of its own
        std::string Want;
        std::string More = {};  // a read between the two, when the row needs one
    };
    // Each limit holds its carry twice at most: the partial message and the
    // finished one a line assembler hands out.
    const Row rows[] = {
        {"line, no line end", Lines, 2 * TQoLineAssembler::kMaxLine, std::string(kFlood, 'x'), "\r\nok\r\n", "ok"},
        {"line, just below the limit", Lines, 2 * TQoLineAssembler::kMaxLine,
         std::string(TQoLineAssembler::kMaxLine - 1, 'x'), "\r\nok\r\n", "ok"},
        {"text, no end", BolvaText, TBolvaTextAssembler::kMaxCarry, std::string(kFlood, 'x'), "<ok<", "ok"},
        {"text, ended messages then a long tail", BolvaText, TBolvaTextAssembler::kMaxCarry,
         std::string(1000, 'm') + "<" + std::string(kFlood, 'x'), "<ok<", "ok"},
        {"text, a tail just within the limit", BolvaText, TBolvaTextAssembler::kMaxCarry,
         "<" + std::string(TBolvaTextAssembler::kMaxCarry - 2, 'x'), "<ok<", "ok"},
        {"frames, no frame", BolvaFrames, TBolvaFrameAssembler::kCapacity, std::string(kFlood, 'x'), paren, paren},
        // The "(" left over may still end at a ")" within 255 bytes: the good
        // frame comes further on.
        {"frames, unended paren frames", BolvaFrames, TBolvaFrameAssembler::kCapacity, std::string(kFlood / 256, '('),
         std::string(kBolvaMaxParenFrame, 'x') + paren, paren},
        // Past a buffer's growth step near the limit, where a string's own
        // reserve would double the buffer beyond it.
        {"line, two long lines", Lines, 2 * TQoLineAssembler::kMaxLine, std::string(4000, 'x') + "\r\n", "\r\nok\r\n",
         "ok", std::string(4000, 'y') + "\r\n"},
        {"text, a long tail and a little more", BolvaText, TBolvaTextAssembler::kMaxCarry, std::string(4000, 'x'),
         "<ok<", "ok", std::string(50, 'x')},
        {"text, a long tail after a message", BolvaText, TBolvaTextAssembler::kMaxCarry, "m<" + std::string(3000, 'x'),
         "<ok<", "ok", std::string(1000, 'x')},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.Name);
        Assembler a = r.Make();
        a.Feed(r.Flood);
        EXPECT_LE(a.Capacity(), r.Limit);
        if (!r.More.empty()) a.Feed(r.More);
        EXPECT_LE(a.Capacity(), r.Limit);
        const auto got = a.Feed(r.Good);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), r.Want);
        EXPECT_LE(a.Capacity(), r.Limit);
    }
}
