/*
 * Maps a COM number to a device path, preferring a non-empty environment override and otherwise
 * numbering from zero: COM3 without $QOR_COM3 gives /dev/ttyS2.
 */
#include "platform/ComPath.h"

#include <cstdlib>

namespace qor::platform {

std::string ComPortPath(unsigned number, const char* fallbackPrefix) {
    if (number == 0) return {};
    const std::string var = "QOR_COM" + std::to_string(number);
    if (const char* path = std::getenv(var.c_str()); path != nullptr && *path != '\0') return path;
    return std::string(fallbackPrefix) + std::to_string(number - 1);
}

}  // namespace qor::platform
