#pragma once
// Program and service-key files for the tests: a body pattern, a good file,
// and every damage a file can suffer that its load must refuse.
#include "app/model/uDataEncode.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace datafile {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Pattern(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    unsigned x = seed;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// The file of `body`; empty when it cannot be made.
inline Bytes MakeFile(std::string_view magic, const Bytes& body) {
    Bytes file;
    if (!EncodeDataFile(magic, body, file)) file.clear();
    return file;
}

inline void PutU32(Bytes& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct Damaged {
    std::string Name;
    Bytes File;
};

// `masks`: the XOR masks applied to each byte from offset 16 on; `cuts`: the
// lengths the file is cut to (every one below its size when empty).
inline std::vector<Damaged> DamagedFiles(std::string_view magic, std::string_view otherMagic, const Bytes& body,
                                         const std::vector<std::uint8_t>& masks = {0x01, 0xFF},
                                         std::vector<std::size_t> cuts = {}) {
    const Bytes good = MakeFile(magic, body);
    const std::size_t n = body.size();
    std::vector<Damaged> cases;
    for (std::size_t at = kDataFileMagicSize; at < good.size(); ++at)
        for (const std::uint8_t mask : masks) {
            Bytes f = good;
            f[at] ^= mask;
            cases.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(mask), f});
        }
    if (cuts.empty())
        for (std::size_t size = 0; size < good.size(); ++size) cuts.push_back(size);
    for (const std::size_t size : cuts)
        cases.push_back({"cut to " + std::to_string(size), Bytes(good.begin(), good.begin() + size)});
    Bytes longer = good;
    longer.push_back(0);
    cases.push_back({"one byte more", longer});
    for (const std::uint64_t lie :
         {std::uint64_t{n + 2}, std::uint64_t{n - 2}, std::uint64_t{0}, std::uint64_t{MaxDataBodySize() + 1},
          std::uint64_t{0x7FFFFFFF}, std::uint64_t{0xFFFFFFFE}, std::uint64_t{0xFFFFFFFF}}) {
        Bytes f = good;
        PutU32(f, kDataFileMagicSize, static_cast<std::uint32_t>(lie));
        cases.push_back({"length " + std::to_string(lie), f});
    }
    if (n % 2 == 0 && body.back() != 0) {
        // An even body claiming one byte less: the same L, the same CRC.
        Bytes f = good;
        PutU32(f, kDataFileMagicSize, static_cast<std::uint32_t>(n - 1));
        cases.push_back({"length one short", f});
    }
    Bytes other = good;
    std::copy(otherMagic.begin(), otherMagic.end(), other.begin());
    cases.push_back({"the other magic", other});
    Bytes small = good;
    small[0] = 'm';
    cases.push_back({"the magic in other case", small});
    cases.push_back({"only the magic", Bytes(magic.begin(), magic.end())});
    cases.push_back({"empty", {}});
    return cases;
}

}  // namespace datafile
