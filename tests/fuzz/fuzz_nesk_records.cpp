// The receiver record assembler and decoder on any byte stream, with the
// Contact ID row of every record that decodes.
#include <cstddef>
#include <cstdint>

#include "receivers/nesk/QoNeskProtocol.h"
#include "receivers/nesk/QoNeskRules.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TNeskRecordAssembler a;
    for (std::size_t i = 0; i < size; ++i) {
        // Bytes go in one at a time, and only a finished record is checked, read through Record()
        // right after Feed reports it.
        if (a.Feed(data[i]) != TNeskRecordAssembler::Result::Record) continue;
        const auto& text = a.Record();
        fuzz::Check(text.size() <= TNeskRecordAssembler::kMaxRecord);
        const TNeskRecord r = DecodeNeskRecord(text);
        // Records the decoder rejects are skipped; any other must be 20 or 34 characters long.
        if (r.Kind == TNeskRecordKind::Invalid) continue;
        fuzz::Check(text.size() == 20 || text.size() == 34);
        if (r.Kind != TNeskRecordKind::Event) continue;
        // Only event records carry a message, and its mode, code and arguments must stay in these
        // ranges.
        fuzz::Check(r.Msg.Mode >= 1 && r.Msg.Mode <= 3);
        fuzz::Check(r.Msg.Code >= 0 && r.Msg.Code <= 999 && r.Msg.Arg1 <= 99 && r.Msg.Arg2 <= 999);
        if (const TNeskRule* rule = FindNeskRule(r.Msg)) {
            const TZelkEventMsg z = NeskRuleEvent(*rule, r.Msg);
            // A matching rule must give a nonzero code, with rank and third argument zero.
            fuzz::Check(z.Code != 0 && z.Rank == 0 && z.Arg3 == 0);
        }
    }
    return 0;
}
