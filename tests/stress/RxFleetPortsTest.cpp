// A UDP fleet's ports: when no test port is left (every block spent or
// claimed by other processes), the fleet fails at once with the reason. It
// must not go on with port 0: its channels would bind ports of the system's
// choice and its stations send to port 0, which the system refuses, so the
// row would only see silence and time out as if the receivers had stalled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tests/sim/TestPorts.h"
#include "tests/stress/RxFleetSupport.h"

namespace {

// In a fresh process: a port lock of its own, every block of which another
// descriptor holds, so that every port request answers 0. Exits 0 when
// making a fleet of each UDP family fails with the reason, 1 when one is
// made all the same, 2 when the lock could not be set up.
[[noreturn]] void MakeUdpFleetsWithoutPorts() {
    char folder[] = "/tmp/qor-fleet-ports-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::_Exit(2);
    const std::string file = std::string(folder) + "/ports.lock";
    int code = 2;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock all {};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    all.l_start = 0;
    all.l_len = 0;  // to the end and beyond
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &all) == 0) {
        qorsim::UseTestPortLockFolder(folder);
        code = 0;
        for (const char* name : {"TarvoUdp", "TarvoFlex"}) {
            for (const auto& family : rxfleet::ThreadedFamilies()) {
                if (family.Name != std::string(name)) continue;
                try {
                    family.Make();
                    std::fprintf(stderr, "%s: a fleet was made without test ports\n", name);
                    code = 1;
                } catch (const std::runtime_error& e) {
                    std::fprintf(stderr, "%s: %s\n", name, e.what());
                }
            }
        }
    }
    if (fd >= 0) ::close(fd);
    ::unlink(file.c_str());
    ::rmdir(folder);
    std::fflush(stderr);
    std::_Exit(code);
}

TEST(RxFleetPortsDeathTest, AUdpFleetWithoutATestPortFailsAtOnceWithTheReason) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MakeUdpFleetsWithoutPorts(), ::testing::ExitedWithCode(0),
                "TarvoUdp: no test port left for channel 1.*\n.*TarvoFlex: no test port left for channel 1");
}

}  // namespace
