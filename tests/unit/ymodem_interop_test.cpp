// placeholder until the relay lands
#include <gtest/gtest.h>
TEST(YmodemInterop, Pending)
{
    GTEST_SKIP();
}
