// Stops and closes, and what the link lets through around them: writes once
// the link state reads -1, boot-loader replies on their way while the link
// closes, an update that a stop cuts short or that comes after a stop, and
// host writes while an update owns the data channel.
#include <algorithm>
#include <future>
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::BootFaultKind;
using vantrel_emu::BootOptions;
using vantrel_emu::BootStep;
using vantrel_emu::Device;
using vantrel_emu::kPidBoot;
using vantrel_emu::Reader;

namespace
{

// A generous bound for one stop.
constexpr ms kStopBound = 5000ms;

// Waits until the device has put at least n more packets of ep into URBs.
bool wait_packets(const Device &dev, uint8_t ep, uint64_t n, ms timeout)
{
    const uint64_t target = dev.in_packets_delivered(ep) + n;
    return wait_until([&] { return dev.in_packets_delivered(ep) >= target; }, timeout);
}

// The firmware progress callback, for the tests that watch it.
std::atomic<int> progress_calls{0};
std::atomic<bool> progress_started{false};
void on_progress(uint32_t, uint32_t)
{
    progress_calls++;
    progress_started = true;
}

class StopTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        progress_calls = 0;
        progress_started = false;
        fw_update_progress_set(on_progress);
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        fw_update_progress_set(nullptr);
    }
    void connect(Device &dev)
    {
        start_link();
        wait_connected(dev, dev.pid());
    }
};

} // namespace

// A stop drains the receive rings while the reader streams debug packets,
// which the host takes 10 ms each to handle once the link is down, so the
// drain takes a while.  Writes that begin once the link state reads -1 fail
// at once and put nothing on the bus.
TEST_F(StopTest, WritesOnceTheStateReadsMinusOneSendNothing)
{
    Device dev;
    dev.set_pacing(2000);
    current().on_debug = [](const Bytes &) {
        if (wcid_device_connect_state() == -1)
            std::this_thread::sleep_for(10ms);
    };
    connect(dev);
    Stream stream(dev, Bytes{0x44, 0x55}, vantrel_emu::kEpDebugIn);
    ASSERT_TRUE(current().wait_debug(20, kWait));
    dev.clear_out();
    auto stop = std::async(std::launch::async, wcid_manage_thread_stop);
    ASSERT_TRUE(wait_state(-1, kStopBound));
    const uint8_t bytes[3] = {1, 2, 3};
    const int32_t cmd = device_cmd_send(0x21, bytes, 3);
    const int32_t data = wcid_data_write(bytes, 3, 1);
    const int32_t debug = wcid_debug_write(bytes, 3);
    const bool during_the_stop = stop.wait_for(0ms) != std::future_status::ready;
    stream.stop();
    ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready);
    EXPECT_EQ(stop.get(), 0);
    EXPECT_TRUE(during_the_stop) << "the stop was over before the writes began";
    EXPECT_EQ(cmd, -1);
    EXPECT_EQ(data, -1);
    EXPECT_EQ(debug, 3);
    EXPECT_TRUE(dev.out_urbs().empty())
        << dev.out_urbs().size() << " OUT URBs went out after the link state read -1";
}

// A boot loader whose replies look like command frames, streaming them while
// the link starts and stops: whatever arrives while the link closes is still
// the boot loader's, never a frame for the host.
TEST_F(StopTest, BootLoaderRepliesDuringAStopAreNoFrames)
{
    Device dev(Device::Options{kPidBoot});
    dev.set_pacing(2000);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        connect(dev);
        Stream stream(dev, vantrel_emu::encode_frame(0x21, {1, 2, 3}));
        ASSERT_TRUE(wait_packets(dev, vantrel_emu::kEpDataIn, 50, kWait));
        auto stop = std::async(std::launch::async, wcid_manage_thread_stop);
        ASSERT_EQ(stop.wait_for(kStopBound), std::future_status::ready);
        EXPECT_EQ(stop.get(), 0);
    }
    EXPECT_EQ(current().frames_copy().size(), 0u);
}

// An update that waits for its boot loader, or for the acknowledgement of a
// block, ends when the manager is stopped, not after its retries (five
// waits of half a second), and writes nothing more.
TEST_F(StopTest, StopEndsAnUpdateAtOnce)
{
    struct Case {
        const char *what;
        BootOptions boot;
        size_t urbs_first; // OUT URBs on 0x01 before the stop: the update is under way
    };
    std::vector<Case> cases(2);
    cases[0].what = "a boot loader that never opens the transfer";
    cases[0].boot.start_delay = 30000ms;
    cases[0].urbs_first = 0;
    cases[1].what = "a boot loader that acknowledges no block";
    cases[1].boot.faults = {{BootStep::Data, BootFaultKind::Drop, 0, 1000, 0ms}};
    cases[1].urbs_first = 4; // the header, and the first block in three chunks
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reader::Options opt;
        opt.pid = kPidBoot;
        opt.boot = c.boot;
        Reader reader(opt);
        connect(reader.device());
        progress_started = false;
        const Bytes image = random_image(20000, 3);
        auto result = std::async(std::launch::async, [&image] {
            const int32_t rc = update("fw.bin", image);
            return std::make_pair(rc, std::chrono::steady_clock::now());
        });
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!progress_started && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(progress_started);
        EXPECT_TRUE(reader.device().wait_out_count(vantrel_emu::kEpDataOut, c.urbs_first, kWait));
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
        const auto stop_returned = std::chrono::steady_clock::now();
        ASSERT_EQ(result.wait_for(10000ms), std::future_status::ready);
        const auto [rc, returned] = result.get();
        EXPECT_EQ(rc, -1);
        // Measured from the stop's return, which may take a while itself on
        // a loaded machine.
        const auto late = std::chrono::duration_cast<ms>(returned - stop_returned).count();
        EXPECT_LT(late, 1000) << "the update went on for " << late << " ms after the stop";
        for (const auto &u : reader.device().out_urbs(vantrel_emu::kEpDataOut))
            EXPECT_LT(u.time, stop_returned) << "OUT URB " << u.seq << " came after the stop";
    }
}

// Once the manager is stopped, an update is refused before it starts (its
// progress callback never runs) until the next start, after which the same
// boot loader takes the image.
TEST_F(StopTest, UpdateAfterAStopIsRefusedUntilTheNextStart)
{
    Reader::Options opt;
    opt.pid = kPidBoot;
    opt.boot.repeat_c = 100ms; // opens the transfer for whichever host comes
    Reader reader(opt);
    connect(reader.device());
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    const Bytes image = random_image(3000, 5);
    EXPECT_EQ(update("fw.bin", image), -1);
    EXPECT_EQ(progress_calls, 0) << "the update began after the stop";

    connect(reader.device());
    ASSERT_EQ(update("fw.bin", image), 0);
    EXPECT_GT(progress_calls, 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_TRUE(reader.boot_report().ok()) << vantrel_emu::summarize(reader.boot_report());
    EXPECT_TRUE(reader.boot_report().data == image);
}

// While an update runs (the command into the boot loader, the restart, the
// YMODEM transfer) the data channel is the update's: a host thread's
// commands and raw data writes every 20 ms are refused, so the boot loader
// gets a clean transfer.  The debug channel stays open to the host.
TEST_F(StopTest, HostWritesDuringAnUpdateAreRefused)
{
    Reader reader(run_mode_reader());
    connect(reader.device());
    const Bytes image = random_image(30000, 9);
    std::atomic<bool> ended{false};
    struct Attempt {
        uint16_t n;
        bool during;      // begun after the update began, returned before it ended
        bool boot_loader; // the boot loader was open before and after it
        int32_t cmd, data, debug;
    };
    std::vector<Attempt> attempts;
    std::thread writer([&] {
        for (uint16_t n = 0; !ended; n++) {
            const bool began = progress_started;
            const bool boot_before = wcid_device_connect_state() == kPidBoot;
            const uint8_t bytes[3] = {0xC0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            Attempt a{n, false, false, 0, 0, 0};
            a.cmd = device_cmd_send(0x21, bytes, 3);
            a.data = wcid_data_write(bytes, 3, 1);
            a.debug = wcid_debug_write(bytes, 3);
            a.during = began && !ended;
            a.boot_loader = boot_before && wcid_device_connect_state() == kPidBoot;
            attempts.push_back(a);
            std::this_thread::sleep_for(20ms);
        }
    });
    const int32_t rc = update("fw.bin", image);
    ended = true;
    writer.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    const auto report = reader.boot_report();
    EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
    EXPECT_TRUE(report.data == image);

    std::vector<Bytes> debug_out;
    for (const auto &u : reader.device().out_urbs(vantrel_emu::kEpDebugOut))
        debug_out.push_back(u.data);
    int during = 0, to_boot_loader = 0;
    std::string accepted, debug_lost; // the attempts that went wrong
    for (const auto &a : attempts) {
        if (!a.during)
            continue;
        during++;
        if (a.cmd != -1 || a.data != -1)
            accepted += " " + std::to_string(a.n);
        if (!a.boot_loader)
            continue;
        to_boot_loader++;
        const Bytes bytes = {0xC0, static_cast<uint8_t>(a.n >> 8), static_cast<uint8_t>(a.n)};
        if (a.debug != 0 || std::find(debug_out.begin(), debug_out.end(), bytes) == debug_out.end())
            debug_lost += " " + std::to_string(a.n);
    }
    EXPECT_GT(to_boot_loader, 0) << "no attempt while the boot loader was open";
    EXPECT_EQ(accepted, "") << "data-channel writes that went out during the update (of " << during
                            << " attempts)";
    EXPECT_EQ(debug_lost, "") << "debug writes to the boot loader that did not reach it (of "
                              << to_boot_loader << ")";
}
