// Starting and stopping the manager from careless hosts: stops from two
// threads, a start during a stop, a stop while writers handle events.
#include <future>
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::kEpDataIn;

using LifecycleTest = LinkTest;

// A generous bound for one stop: it catches a stop that waits for the next
// 60-second return of event handling, or for an unplug.
constexpr ms kStopBound = 5000ms;

TEST_F(LifecycleTest, TwoStopsAtOnceBothEndTheManager)
{
    Device dev;
    for (int round = 0; round < 3; round++) {
        start_link();
        wait_connected(dev, vantrel_emu::kPidRun);
        size_t mark = Log::get().mark();
        auto a = std::async(std::launch::async, wcid_manage_thread_stop);
        auto b = std::async(std::launch::async, wcid_manage_thread_stop);
        ASSERT_EQ(a.wait_for(kStopBound), std::future_status::ready);
        ASSERT_EQ(b.wait_for(kStopBound), std::future_status::ready);
        EXPECT_EQ(a.get(), 0);
        EXPECT_EQ(b.get(), 0);
        // Whichever returned first, the manager is gone when either returns.
        EXPECT_EQ(wcid_device_connect_state(), -1);
        EXPECT_FALSE(dev.claimed());
        EXPECT_EQ(dev.in_pending(kEpDataIn), 0);
        EXPECT_EQ(Log::get().count("wcid_device_close", mark), 1);
    }
}

TEST_F(LifecycleTest, StartDuringAStopStartsAManager)
{
    Device dev;
    for (int round = 0; round < 3; round++) {
        start_link();
        wait_connected(dev, vantrel_emu::kPidRun);
        auto stop = std::async(std::launch::async, wcid_manage_thread_stop);
        // The close has begun: the stop is under way (an init before it
        // would only find the old manager running, which the stop then ends).
        ASSERT_TRUE(wait_state(-1, kWait));
        ASSERT_EQ(wcid_manage_thread_init(frame_cb, debug_cb), 0);
        ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready);
        EXPECT_EQ(stop.get(), 0);
        // An init that returned 0 left a manager running: it finds the reader.
        wait_connected(dev, vantrel_emu::kPidRun);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
        EXPECT_TRUE(dev.wait_released(kWait));
    }
}

TEST_F(LifecycleTest, StopReturnsPromptlyWhileWritersHandleEvents)
{
    // Writers whose chunks time out spend their waits handling events, so
    // they often hold the event handling when the stop wakes it.  The device
    // streams debug packets so that event handling changes hands all the time.
    Device dev;
    dev.set_pacing(400);
    start_link();
    wait_connected(dev, vantrel_emu::kPidRun);
    dev.set_out_hold(vantrel_emu::OutHold::All);
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; i++) {
        writers.emplace_back([&done] {
            uint8_t bytes[64] = {};
            while (!done)
                wcid_debug_write(bytes, sizeof bytes);
        });
    }
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 50; i++)
            dev.send_debug(Bytes(8, static_cast<uint8_t>(i)));
        std::this_thread::sleep_for(150ms);
        auto stop = std::async(std::launch::async, wcid_manage_thread_stop);
        ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready) << "round " << round;
        EXPECT_EQ(stop.get(), 0);
        EXPECT_EQ(wcid_device_connect_state(), -1);
        if (round + 1 < 5) {
            start_link();
            wait_connected(dev, vantrel_emu::kPidRun);
        }
    }
    done = true;
    for (auto &w : writers)
        w.join();
    dev.set_out_hold(vantrel_emu::OutHold::None);
}
