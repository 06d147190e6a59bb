// Unplugging, replugging, rebooting: the link follows and nothing grows.
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;
using vantrel_emu::kEpDataIn;
using vantrel_emu::Reader;

using ReconnectTest = LinkTest;

TEST_F(ReconnectTest, UnplugAndReplugCloseAndReopen)
{
    Device dev;
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    size_t mark = Log::get().mark();
    dev.unplug();
    EXPECT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
    EXPECT_EQ(wcid_device_connect_state(), -1);
    uint8_t b = 1;
    EXPECT_EQ(wcid_data_write(&b, 1, 1), -1); // nothing open: nothing sent
    dev.plug(vantrel_emu::kPidRun2);
    wait_connected(dev, vantrel_emu::kPidRun2);
    EXPECT_TRUE(Log::get().wait_line("wcid_device_connect", mark, kWait));
    dev.send_message(encode_frame(0x21, {5}));
    ASSERT_TRUE(current().wait_frames(1, kWait));
    EXPECT_EQ(current().frames_copy()[0].payload, Bytes{5});
}

TEST_F(ReconnectTest, MessageCutByUnplugDoesNotSpoilTheNextConnection)
{
    Device dev;
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    dev.send_packet(kEpDataIn, Bytes(64, 0x5A)); // a message that never ends
    ASSERT_TRUE(dev.wait_in_delivered(kEpDataIn, kWait));
    size_t mark = Log::get().mark();
    replug(dev, vantrel_emu::kPidRun);
    wait_connected(dev, vantrel_emu::kPidRun);
    dev.send_message(encode_frame(0x21, {1, 2, 3}));
    ASSERT_TRUE(current().wait_frames(1, kWait));
    EXPECT_EQ(current().frames_copy()[0].payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(Log::get().count("rfid_data_analysis size error", mark), 0);
}

TEST_F(ReconnectTest, RunBootRunRoundTrip)
{
    Reader reader(run_mode_reader());
    start_link();
    wait_connected(reader.device(), vantrel_emu::kPidRun);
    ASSERT_EQ(device_cmd_send(0x40, nullptr, 0), 5);
    ASSERT_TRUE(reader.wait_pid(vantrel_emu::kPidBoot, kWait));
    ASSERT_TRUE(wait_state(vantrel_emu::kPidBoot, kConnect));
    replug(reader.device(), vantrel_emu::kPidRun);
    wait_connected(reader.device(), vantrel_emu::kPidRun);
    uint8_t p[3] = {7, 8, 9};
    ASSERT_EQ(device_cmd_send(0x21, p, 3), 8);
    ASSERT_TRUE(current().wait_frames(1, kWait)); // the reader echoes it
    auto f = current().frames_copy()[0];
    EXPECT_EQ(f.type, 0x21);
    EXPECT_EQ(f.payload, (Bytes{7, 8, 9}));
}

TEST_F(ReconnectTest, HundredCyclesLeaveNothingBehind)
{
    Device dev;
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    int fds = 0, threads = 0;
    size_t heap = 0;
    for (int cycle = 0; cycle < 100; cycle++) {
        SCOPED_TRACE(cycle);
        if (cycle == 10) { // after warm-up: libusb and the emulator have their caches
            fds = fd_count();
            threads = thread_count();
            heap = heap_in_use();
        }
        replug(dev, cycle % 2 ? vantrel_emu::kPidRun : vantrel_emu::kPidRun2);
        wait_connected(dev, cycle % 2 ? vantrel_emu::kPidRun : vantrel_emu::kPidRun2);
        if (HasFatalFailure())
            return;
    }
    // umockdev's own thread closes its end of the library's connection to a
    // device node a moment after the library closed the node: either count
    // may still hold the previous connection's end for a while.
    EXPECT_TRUE(wait_until([&] { return fd_count() <= fds; }, kWait))
        << fd_count() << " descriptors, " << fds << " after the warm-up";
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads; }, kWait))
        << thread_count() << " threads, " << threads << " after the warm-up";
    // The heap is shared with the emulator, which keeps a small record of
    // every plug (a few KiB a cycle); the library's 200 transfers and their
    // buffers, leaked once a cycle, would be about 4 MiB by now.
    if (heap) {
        EXPECT_LT(heap_in_use(), heap + 1024 * 1024);
    }
}
