// A process whose host registers no callbacks at first: this must run in a
// process of its own, since callbacks can be replaced but never removed.
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;

TEST(NoCallbacks, UpdateBeforeTheManagerStartedIsRefused)
{
    uint8_t image[8] = {};
    EXPECT_EQ(fw_update_send("fw.bin", image, 8), -1);
}

TEST(NoCallbacks, DataIsDroppedUntilACallbackIsRegistered)
{
    Device dev;
    ASSERT_EQ(wcid_manage_thread_init(nullptr, nullptr), 0);
    ASSERT_TRUE(dev.wait_in_pending(vantrel_emu::kEpDataIn, 100, kConnect));
    ASSERT_TRUE(dev.wait_in_pending(vantrel_emu::kEpDebugIn, 100, kConnect));
    dev.send_message(encode_frame(0x21, {1}));
    dev.send_debug({1, 2, 3});
    ASSERT_TRUE(dev.wait_in_delivered(vantrel_emu::kEpDataIn, kWait));
    ASSERT_TRUE(dev.wait_in_delivered(vantrel_emu::kEpDebugIn, kWait));
    // Still connected, rings full: nothing was called through a null pointer.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(wcid_device_connect_state(), vantrel_emu::kPidRun);
    EXPECT_TRUE(dev.wait_in_pending(vantrel_emu::kEpDataIn, 100, kWait));

    Received r;
    static Received *seen = &r;
    ASSERT_EQ(wcid_manage_thread_init(nullptr,
                                      [](uint8_t *d, int32_t n) {
                                          std::lock_guard<std::mutex> lock(seen->mutex);
                                          seen->debug.emplace_back(d, d + n);
                                          seen->cv.notify_all();
                                      }),
              0);
    dev.send_debug({4, 5});
    ASSERT_TRUE(r.wait_debug(1, kWait));
    EXPECT_EQ(r.debug_copy()[0], (Bytes{4, 5}));
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}
