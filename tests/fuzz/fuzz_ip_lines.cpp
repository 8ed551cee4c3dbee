// The IP family's line reading on any byte stream: lines assembled across
// reads, parsed, and their LOG1 groups read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receivers/QoLineAssembler.h"
#include "receivers/ip/QoIPProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TQoLineAssembler lines;
    for (std::size_t i = 0; i < size; ++i) {
        if (lines.Feed(data[i]) != TQoLineAssembler::Result::Line) continue;
        TIPLine line;
        const TIPLineStage stage = ParseIPLine(lines.Line(), line);
        if (stage == TIPLineStage::Dropped) continue;
        fuzz::Check(line.Raw.compare(0, 3, "$$$") == 0);
        fuzz::Check(line.Raw.size() <= lines.Line().size());
        if (stage != TIPLineStage::Complete) continue;
        fuzz::Check(line.Cmd.size() == 4);
        TIPLogGroups groups;
        if (ReadIPLogGroups(line.Params, groups)) (void)IPLogEvent(groups);
    }
    return 0;
}
