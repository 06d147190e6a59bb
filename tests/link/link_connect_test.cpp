// Finding, opening and watching the reader.
#include <sys/resource.h>

#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDebugIn;

using ConnectTest = LinkTest;

TEST_F(ConnectTest, NoDeviceStaysUnconnectedAndSilent)
{
    start_link();
    std::this_thread::sleep_for(1200ms); // a few open polls
    EXPECT_EQ(wcid_device_connect_state(), -1);
    EXPECT_EQ(Log::get().count("wcid_device_connect", log_mark_), 0);
    uint8_t byte = 0x11;
    EXPECT_EQ(wcid_data_write(&byte, 1, 1), -1);
    EXPECT_EQ(wcid_debug_write(&byte, 1), 1);
    EXPECT_EQ(device_cmd_send(0x21, &byte, 1), -1);
}

TEST_F(ConnectTest, RunModeReaderConnectsWithFullReceiveRings)
{
    Device dev(Device::Options{vantrel_emu::kPidRun2});
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun2);
    EXPECT_TRUE(Log::get().wait_line("wcid_device_connect", log_mark_, kWait));
    EXPECT_TRUE(dev.claimed());
    // Exactly 100 on each endpoint: give the library time to submit too many.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(dev.in_pending(kEpDataIn), 100);
    EXPECT_EQ(dev.in_pending(kEpDebugIn), 100);
}

TEST_F(ConnectTest, BootIdentityIsPreferred)
{
    Device run(Device::Options{vantrel_emu::kPidRun});
    Device boot(Device::Options{vantrel_emu::kPidBoot});
    start_link();
    wait_connected(boot, vantrel_emu::kPidBoot);
    EXPECT_FALSE(run.claimed());
    EXPECT_EQ(run.in_pending(kEpDataIn), 0);
    // Stopped before the two readers go, so that no unplug races a close.
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
}

TEST_F(ConnectTest, RefusedClaimKeepsPollingUntilAllowed)
{
    Device dev;
    dev.refuse_claim();
    start_link();
    auto end = std::chrono::steady_clock::now() + kConnect;
    while (dev.claim_attempts() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(dev.claim_attempts(), 2); // the poll went on after a refusal
    EXPECT_EQ(wcid_device_connect_state(), -1);
    EXPECT_EQ(Log::get().count("wcid_device_connect", log_mark_), 0);
    dev.allow_claim();
    wait_connected(dev, vantrel_emu::kPidRun);
}

TEST_F(ConnectTest, UnplugOfTheOpenDeviceIsNoticedBesideATwin)
{
    // Two readers with the same identity: unplugging the one that is open
    // must close the link even though the other stays attached.
    Device a;
    start_link();
    wait_connected(a, vantrel_emu::kPidRun);
    Device b;
    size_t mark = Log::get().mark();
    a.unplug();
    EXPECT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
    // The next cycle finds the twin.
    wait_connected(b, vantrel_emu::kPidRun);
}

TEST_F(ConnectTest, SecondInitReplacesCallbacksWithoutASecondManager)
{
    Device dev;
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    int threads = thread_count();
    // Another registration while the manager runs.
    static Received other;
    ASSERT_EQ(wcid_manage_thread_init(
                  [](uint8_t type, uint8_t *data, int32_t length) {
                      std::lock_guard<std::mutex> lock(other.mutex);
                      other.frames.push_back({type, Bytes(data, data + length)});
                      other.cv.notify_all();
                  },
                  nullptr),
              0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(dev.claim_attempts(), 1); // no second manager went for the device
    dev.send_message(vantrel_emu::encode_frame(0x21, {1, 2}));
    ASSERT_TRUE(other.wait_frames(1, kWait));
    EXPECT_EQ(other.frames_copy()[0].payload, (Bytes{1, 2}));
    EXPECT_TRUE(current().frames_copy().empty());
    // Put the usual callback back for the other tests.
    ASSERT_EQ(wcid_manage_thread_init(frame_cb, nullptr), 0);
}

TEST_F(ConnectTest, StopAndStartAgain)
{
    Device dev;
    int threads = thread_count();
    for (int i = 0; i < 3; i++) {
        start_link();
        wait_connected(dev, vantrel_emu::kPidRun);
        size_t mark = Log::get().mark();
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
        EXPECT_EQ(wcid_device_connect_state(), -1);
        EXPECT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
        EXPECT_EQ(Log::get().count("wcid_device_close", mark), 1);
        // The ring's own cancellation at close is not reported transfer by transfer.
        EXPECT_EQ(Log::get().count("LIBUSB_TRANSFER_CANCELLED", mark), 0);
        EXPECT_EQ(Log::get().count("debug LIBUSB_TRANSFER_CANCELLED", mark), 0);
        EXPECT_TRUE(dev.wait_released(kWait));
        EXPECT_EQ(dev.in_pending(kEpDataIn), 0);
        EXPECT_EQ(dev.in_pending(kEpDebugIn), 0);
    }
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(wcid_manage_thread_stop(), 0); // not running: still 0
}

TEST_F(ConnectTest, StopWhileWaitingForADevice)
{
    start_link();
    std::this_thread::sleep_for(100ms);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms); // not stuck in the poll
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
}

TEST_F(ConnectTest, IdleLinkDoesNotSpin)
{
    // Connected, 200 transfers pending, nothing on the bus: the manager must
    // sleep in event handling, not poll.  A generous bound catches a spin.
    Device dev;
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    auto cpu = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    double before = cpu();
    std::this_thread::sleep_for(2000ms);
    EXPECT_LT(cpu() - before, 0.3) << "seconds of CPU over 2 s of idle link";
    EXPECT_EQ(wcid_device_connect_state(), vantrel_emu::kPidRun);
}
