#include "vantrel_emu.h"

#include <gtest/gtest.h>
#include <libusb.h>

using namespace vantrel_emu;
using namespace std::chrono_literals;

namespace
{

struct Host {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;
    Host() { libusb_init(&ctx); }
    ~Host()
    {
        if (h)
            libusb_close(h);
        libusb_exit(ctx);
    }
};

TEST(EmuBus, EnumerateAndClaim)
{
    Device dev(Device::Options{kPidRun, true, 0});
    Host host;
    host.h = libusb_open_device_with_vid_pid(host.ctx, kVid, kPidRun);
    ASSERT_NE(host.h, nullptr);
    EXPECT_EQ(libusb_claim_interface(host.h, 0), 0);
    EXPECT_TRUE(dev.wait_claimed(1s));
}

} // namespace
