// main() for test programs that use the emulated bus: the bus (and with it the
// testbed's environment) exists before GoogleTest or any test starts a thread.
#include "vantrel_emu.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
    vantrel_emu::ensure_preloaded(argc, argv);
    if (!vantrel_emu::Bus::preloaded())
        std::fprintf(stderr, "warning: the umockdev preload is not active; libusb in this "
                             "process will not see the emulated bus\n");
    vantrel_emu::Bus::create();
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    vantrel_emu::Bus::shutdown();
    return result;
}
