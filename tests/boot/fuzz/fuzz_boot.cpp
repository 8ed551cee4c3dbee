// The boot tool's checks of outside input: command-line arguments, image
// records and device-info replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "boot/BootReset.h"
#include "boot/BootTool.h"

// The first byte picks one of four checks, and the rest is the input. Each check traps when the
// result breaks a rule the unit tests assert.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 4;
    ++data;
    --size;
    switch (mode) {
        case 0: {  // arguments, split at zero bytes
            // parts starts with one empty argument, and each zero byte starts another, so two
            // zeros in a row give an empty argument.
            std::vector<std::string> parts(1);
            for (std::size_t i = 0; i < size; ++i) {
                if (data[i] == 0) parts.emplace_back();
                else parts.back() += static_cast<char>(data[i]);
            }
            std::vector<const char*> argv{"boot"};
            for (const auto& p : parts) argv.push_back(p.c_str());
            TBootArgs args;
            // Accepted arguments must never leave port 0.
            if (ParseArgs(static_cast<int>(argv.size()), argv.data(), args) && args.ComNumber == 0) __builtin_trap();
            break;
        }
        case 1: {  // image records: a whole image is walked without leaving it
            const std::span<const std::uint8_t> image(data, size);
            if (CheckImage(image)) {
                // Walks the records on its own after CheckImage accepts the image: a record that
                // runs past the end traps. Since n is at most 255, p + 1 + n cannot overflow.
                std::size_t p = 0;
                while (p < size) {
                    const std::size_t n = data[p];
                    if (p + 1 + n > size) __builtin_trap();
                    p += n + 1;
                }
            }
            break;
        }
        case 2: {  // device-info reply
            DeviceInfo info;
            if (DecodeDeviceInfo(data, size, info) && (info.Day > 31 || info.Month > 15)) __builtin_trap();
            // FindChip runs on whatever DeviceId holds, decoded or not.
            FindChip(info.DeviceId);
            break;
        }
        default: {  // port names
            unsigned n = 0;
            // An accepted name must give a number from 1 to 256. Building the string with size
            // keeps any zero bytes inside the name.
            if (ParseComName(std::string(reinterpret_cast<const char*>(data), size), n) && (n == 0 || n > 256))
                __builtin_trap();
            break;
        }
    }
    return 0;
}
