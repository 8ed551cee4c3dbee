/*
 * Maps a COM<n> name to the usbfs node of the USB device behind its tty, and asks the kernel to
 * reset that device. The name gives a path under devRoot, realpath resolves it to the real tty,
 * and that tty's sysfs device folder is climbed until one holds busnum and devnum, which name the
 * node ResetPort opens.
 */
#include "boot/BootReset.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "boot/BootTool.h"
#include "platform/ComPath.h"

namespace {

// Empty on any failure, such as a missing file or a dangling link, and every caller takes that as
// not found.
std::string RealPath(const std::string& path) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return {};
    return buf;
}

// A path with no slash, or only a leading one, gives "/". Repeated calls therefore reach the root
// and stop there.
std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Only 0 to 999 is accepted, so %03u below always prints exactly three digits.
bool ReadNumber(const std::string& file, unsigned& value) {
    std::ifstream in(file);
    long long v = -1;
    if (!(in >> v) || v < 0 || v > 999) return false;
    value = static_cast<unsigned>(v);
    return true;
}

}  // namespace

bool ParseComName(const std::string& name, unsigned& number) {
    // The name must be "COM" plus one to three digits, as in "COM7" or "COM256".
    if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return false;
    unsigned n = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    // A leading zero ("COM07") is refused, so each number has one spelling.
    if (name[3] == '0' || n == 0 || n > BootMaxComNumber) return false;
    number = n;
    return true;
}

std::string FindPortUsbDevice(const std::string& portName, const std::string& sysRoot, const std::string& devRoot) {
    unsigned number = 0;
    if (!ParseComName(portName, number)) return {};
    const std::string prefix = devRoot + "/ttyACM";
    const std::string path = qor::platform::ComPortPath(number, prefix.c_str());
    // The tty's own name, after any link (udev's by-id links, $QOR_COM<n> links).
    const std::string tty = RealPath(path);
    if (tty.empty()) return {};
    const std::string ttyName = tty.substr(tty.find_last_of('/') + 1);
    if (ttyName.empty() || ttyName == "." || ttyName == "..") return {};
    const std::string sysReal = RealPath(sysRoot);
    std::string dir = RealPath(sysRoot + "/class/tty/" + ttyName + "/device");
    if (dir.empty() || sysReal.empty()) return {};
    // Up from the tty's device (a USB interface, or a port under one) to the USB
    // device, the first folder with a bus and a device number.
    for (int level = 0; level < 8 && dir.size() > sysReal.size() && dir.compare(0, sysReal.size(), sysReal) == 0;
         ++level, dir = Parent(dir)) {
        // A tty that is no USB device runs out of levels, or leaves the sysfs root, and yields
        // empty.
        unsigned bus = 0;
        unsigned dev = 0;
        if (ReadNumber(dir + "/busnum", bus) && ReadNumber(dir + "/devnum", dev)) {
            char node[32];
            // Bus 1, device 5 gives "/bus/usb/001/005".
            std::snprintf(node, sizeof node, "/bus/usb/%03u/%03u", bus, dev);
            return devRoot + node;
        }
    }
    return {};
}

bool ResetPort(const std::string& portName) {
    const std::string node = FindPortUsbDevice(portName);
    if (node.empty()) return false;
    const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;  // no right to reset it
    // The ioctl's result is ignored, so true means only that the reset was requested.
    ioctl(fd, USBDEVFS_RESET, 0);
    ::close(fd);
    return true;
}
