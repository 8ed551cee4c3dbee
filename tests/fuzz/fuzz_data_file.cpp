// Program and service-key files: any bytes either decode to a body no longer
// than the largest program, which then makes a file that decodes back to the
// same body, or fail; and any body up to that size goes through a file and
// back unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/model/uDataEncode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    TQoMemoryStream body;
    if (DecodeDataFile(kProgramFileMagic, input, body)) {
        if (body.Size() > MaxDataBodySize()) std::abort();
        std::vector<std::uint8_t> again;
        TQoMemoryStream back;
        if (body.Size() > 0) {
            if (!EncodeDataFile(kProgramFileMagic, body.Bytes(), again)) std::abort();
            if (!DecodeDataFile(kProgramFileMagic, again, back) || back.Bytes() != body.Bytes()) std::abort();
        }
    }

    TQoMemoryStream rest(std::vector<std::uint8_t>(data, data + size));
    if (DecodeStream(rest) && rest.Size() > MaxDataBodySize()) std::abort();

    if (size > 0 && size <= MaxDataBodySize()) {
        std::vector<std::uint8_t> file;
        TQoMemoryStream back;
        if (!EncodeDataFile(kServiceKeyListFileMagic, input, file)) std::abort();
        if (file.size() != 22 + size + size % 2) std::abort();
        if (!DecodeDataFile(kServiceKeyListFileMagic, file, back)) std::abort();
        if (back.Bytes() != std::vector<std::uint8_t>(data, data + size)) std::abort();
    }
    return 0;
}
