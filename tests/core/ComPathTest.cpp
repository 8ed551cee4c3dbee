/*
 * Checks that COM N maps to prefix plus N-1, unless QOR_COM<N> is set and non-empty, and that COM
 * 0 gives an empty path.
 */
#include "platform/ComPath.h"

#include <gtest/gtest.h>

#include <cstdlib>

using qor::platform::ComPortPath;

TEST(ComPath, EnvironmentOverridesDefaultDevice) {
    unsetenv("QOR_COM7");
    EXPECT_EQ(ComPortPath(7), "/dev/ttyS6");
    EXPECT_EQ(ComPortPath(7, "/dev/ttyACM"), "/dev/ttyACM6");
    setenv("QOR_COM7", "/dev/pts/42", 1);
    EXPECT_EQ(ComPortPath(7), "/dev/pts/42");
    setenv("QOR_COM7", "", 1);
    EXPECT_EQ(ComPortPath(7), "/dev/ttyS6");
    unsetenv("QOR_COM7");
    EXPECT_EQ(ComPortPath(0), "");
}
