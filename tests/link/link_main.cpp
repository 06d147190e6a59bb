// main() of the link tests: the emulated bus must exist before any thread.
#include <gtest/gtest.h>

#include "link_fixture.h"

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    vantrel_emu::Bus::create();
    link_test::Log::get().start();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    link_test::Log::get().stop();
    vantrel_emu::Bus::shutdown();
    return rc;
}
