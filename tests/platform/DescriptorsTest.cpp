// The descriptor limit a receiver raises at start, and the connection cap
// a server takes from it when its owner set none.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstddef>

#include "platform/Descriptors.h"

using namespace qor::platform;

TEST(Descriptors, TheCapIsTheLimitLessTheHostsReserve) {
    const struct {
        std::size_t Limit, Reserve, Cap;
    } cases[] = {
        {1048576, 65536, 983040},  // a sixteenth
        {20000, 1250, 18750},
        {4096, 256, 3840},
        {1024, 64, 960},  // at least 64
        {512, 64, 448},
        {65, 64, 1},
        {64, 64, 1},  // never none
        {0, 64, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescriptorReserve(c.Limit), c.Reserve) << c.Limit;
        EXPECT_EQ(ConnectionCapFor(c.Limit), c.Cap) << c.Limit;
    }
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to reach";
    rlimit lowered = before;
    lowered.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(RaiseDescriptorLimit(), static_cast<std::size_t>(before.rlim_max));
    rlimit after{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    // Raised already: nothing changes.
    EXPECT_EQ(RaiseDescriptorLimit(), static_cast<std::size_t>(before.rlim_max));
    EXPECT_EQ(DefaultConnectionCap(), ConnectionCapFor(static_cast<std::size_t>(before.rlim_max)));
    setrlimit(RLIMIT_NOFILE, &before);
}
