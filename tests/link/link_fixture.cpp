/*
 * Brackets each link test with a new Received and a stopped manager, and supplies the waits tests
 * build on. start_link() starts the manager, and wait_connected() then holds the test until the
 * reader is open. Stream meanwhile feeds a device from its own thread.
 */
#include "link_fixture.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace link_test
{

// stop_ is declared before thread_, so it is initialized before the thread reads it. The device
// must outlive the Stream.
Stream::Stream(vantrel_emu::Device &dev, Bytes message, uint8_t ep)
    : thread_([this, &dev, message = std::move(message), ep] {
          while (!stop_) {
              if (dev.in_queued(ep) < 16)
                  dev.send_message(message, ep);
              else
                  std::this_thread::sleep_for(1ms);
          }
      })
{
}

void Stream::stop()
{
    stop_ = true;
    // Not joinable on a second call, as when the destructor follows an explicit stop().
    if (thread_.joinable())
        thread_.join();
}

void LinkTest::SetUp()
{
    set_current(new Received);
    log_mark_ = Log::get().mark();
}

void LinkTest::TearDown()
{
    EXPECT_EQ(wcid_manage_thread_stop(), 0);
    EXPECT_EQ(wcid_device_connect_state(), -1);
    delete release_current();
}

void LinkTest::start_link()
{
    ASSERT_EQ(wcid_manage_thread_init(frame_cb, debug_cb), 0);
}

void LinkTest::wait_connected(vantrel_emu::Device &dev, uint16_t pid)
{
    ASSERT_TRUE(wait_state(pid, kConnect)) << "state " << wcid_device_connect_state();
    ASSERT_TRUE(dev.wait_in_pending(vantrel_emu::kEpDataIn, 100, kWait));
    ASSERT_TRUE(dev.wait_in_pending(vantrel_emu::kEpDebugIn, 100, kWait));
}

uint64_t wait_held_back(vantrel_emu::Device &dev, std::initializer_list<uint8_t> eps,
                        uint64_t at_least, ms timeout)
{
    uint64_t seen = 0;
    // Each pass compares the total with that of the pass 300 ms before: with at_least 100, dry
    // passes totalling 60, 120, 120 end at the third and return 120.
    const bool held = wait_until(
        [&] {
            uint64_t now = 0;
            bool dry = true;
            for (uint8_t ep : eps) {
                now += dev.in_packets_delivered(ep);
                dry = dry && dev.in_pending(ep) == 0;
            }
            const bool still = now == seen;
            seen = now;
            if (still && dry && now >= at_least)
                return true;
            std::this_thread::sleep_for(300ms);
            return false;
        },
        timeout);
    return held ? seen : 0;
}

void LinkTest::replug(vantrel_emu::Device &dev, uint16_t pid)
{
    // Taken before the unplug, so that a close logged at once is not missed.
    size_t mark = Log::get().mark();
    dev.unplug();
    ASSERT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
    dev.plug(pid);
}

bool LinkTest::wait_state(int32_t state, ms timeout)
{
    return wait_link_state(state, timeout);
}

} // namespace link_test
