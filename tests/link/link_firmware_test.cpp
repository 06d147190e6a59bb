// Firmware update on the bus: reboot into the boot loader, YMODEM, the image
// as the boot loader stored it.
#include <algorithm>
#include <atomic>
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::BootFault;
using vantrel_emu::BootFaultKind;
using vantrel_emu::BootStep;
using vantrel_emu::encode_frame;
using vantrel_emu::Reader;

namespace
{

bool sent_reboot(const Reader &reader)
{
    for (const auto &f : reader.frames())
        if (f.from_host && f.valid && f.frame.cmd == 0x40)
            return true;
    return false;
}

Reader::Options boot_loader(std::vector<BootFault> faults = {})
{
    Reader::Options opt;
    opt.pid = vantrel_emu::kPidBoot;
    opt.boot.faults = std::move(faults);
    return opt;
}

class FirmwareTest : public LinkTest
{
  protected:
    // Starts the link and waits until it has the reader open.
    void connect(Reader &reader)
    {
        start_link();
        wait_connected(reader.device(), reader.device().pid());
    }
};

} // namespace

TEST_F(FirmwareTest, RunModeReaderIsUpdated)
{
    for (size_t size : {size_t(100), size_t(1025), size_t(300 * 1024)}) {
        SCOPED_TRACE(size);
        Reader reader(run_mode_reader());
        connect(reader);
        Bytes image = random_image(size, static_cast<unsigned>(size));
        ASSERT_EQ(update("fw.bin", image), 0);
        EXPECT_TRUE(sent_reboot(reader));
        EXPECT_TRUE(reader.wait_boot_complete(kWait));
        auto report = reader.boot_report();
        EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
        EXPECT_EQ(report.name, "fw.bin");
        EXPECT_EQ(report.size, static_cast<long long>(size));
        EXPECT_TRUE(report.data == image);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

TEST_F(FirmwareTest, BootLoaderAlreadyUpGetsNoRebootCommand)
{
    Reader reader(boot_loader());
    connect(reader);
    Bytes image = random_image(3000, 7);
    ASSERT_EQ(update("a.bin", image), 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_FALSE(sent_reboot(reader));
    EXPECT_EQ(reader.reboots(), 0);
    auto urbs = reader.device().out_urbs(vantrel_emu::kEpDataOut);
    ASSERT_FALSE(urbs.empty());
    EXPECT_EQ(urbs[0].data.at(0), 0x01); // the header block comes first
    EXPECT_TRUE(reader.boot_report().data == image);
}

TEST_F(FirmwareTest, FaultsTheSenderRidesOut)
{
    // One retry each, within the budget of five.
    const std::vector<BootFault> faults = {
        {BootStep::Data, BootFaultKind::Nak, 2, 1, 0ms},
        {BootStep::Header, BootFaultKind::Split, 1, 1, 0ms},
        {BootStep::Data, BootFaultKind::Drop, 3, 1, 0ms},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault.kind));
        Reader reader(boot_loader({fault}));
        connect(reader);
        Bytes image = random_image(5000, 3);
        EXPECT_EQ(update("f.bin", image), 0);
        EXPECT_TRUE(reader.wait_boot_complete(kWait));
        EXPECT_TRUE(reader.boot_report().ok()) << vantrel_emu::summarize(reader.boot_report());
        EXPECT_TRUE(reader.boot_report().data == image);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

TEST_F(FirmwareTest, FailuresAreReported)
{
    struct Case {
        const char *what;
        BootFault fault;
    };
    const std::vector<Case> cases = {
        {"five NAKs to one block", {BootStep::Data, BootFaultKind::Nak, 1, 5, 0ms}},
        {"no reply to the closing header", {BootStep::Close, BootFaultKind::Drop, 0, 1000, 0ms}},
        {"the boot loader cancels", {BootStep::Data, BootFaultKind::Can, 2, 2, 0ms}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader(boot_loader({c.fault}));
        connect(reader);
        // A one-byte image too: its "1 byte acknowledged" must not pass for
        // success when the end of the batch was never acknowledged.
        Bytes image = random_image(c.fault.step == BootStep::Close ? 1 : 4000, 5);
        EXPECT_EQ(update("x.bin", image), -1);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

TEST_F(FirmwareTest, ReaderThatNeverReachesItsBootLoader)
{
    Reader reader(run_mode_reader());
    reader.set_reboot_delay(60000ms); // gone, and not back in time
    connect(reader);
    EXPECT_EQ(update("fw.bin", random_image(100, 1)), -1);
    EXPECT_TRUE(sent_reboot(reader));
}

TEST_F(FirmwareTest, BadArgumentsAreRefusedAtOnce)
{
    Reader reader(boot_loader());
    connect(reader);
    uint8_t image[4] = {1, 2, 3, 4};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fw_update_send("fw.bin", image, 0), -1);
    EXPECT_EQ(fw_update_send("fw.bin", image, -4), -1);
    EXPECT_EQ(fw_update_send("fw.bin", nullptr, 4), -1);
    EXPECT_EQ(fw_update_send(nullptr, image, 4), -1);
    EXPECT_EQ(fw_update_send(std::string(130, 'n').c_str(), image, 4), -1);
    EXPECT_EQ(fw_update_send("", image, 4), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms); // no transfer was tried
    EXPECT_TRUE(reader.device().out_urbs(vantrel_emu::kEpDataOut).empty());
}

// A name the header cannot carry is refused before anything goes out: a
// running reader is not sent into its boot loader for nothing.  The header
// holds "<name>\0<size>" and a zero byte behind the digits in 128 bytes, so
// with a 1-digit size the name may have 125 characters.  An empty name would
// read as the end of the batch.
TEST_F(FirmwareTest, RefusedNameLeavesARunningReaderAlone)
{
    Reader reader(run_mode_reader());
    connect(reader);
    uint8_t image[4] = {1, 2, 3, 4};
    for (const std::string &name : {std::string(), std::string(126, 'n'), std::string(300, 'n')}) {
        SCOPED_TRACE(name.size());
        EXPECT_EQ(fw_update_send(name.c_str(), image, 4), -1);
    }
    // A command behind the refusals: once the reader has it, it would have
    // had anything sent before it.
    uint8_t payload = 7;
    ASSERT_EQ(device_cmd_send(0x21, &payload, 1), 6);
    ASSERT_TRUE(reader.wait_host_frames(1, kWait));
    auto frames = reader.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].from_host && frames[0].valid && frames[0].frame.cmd == 0x21);
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [](const auto &f) { return f.from_host; }), 1);
    EXPECT_EQ(reader.reboots(), 0);
    EXPECT_EQ(wcid_device_connect_state(), vantrel_emu::kPidRun);
}

TEST_F(FirmwareTest, LongestNameThatFits)
{
    Reader reader(boot_loader());
    connect(reader);
    const std::string name(125, 'n');
    Bytes image = random_image(4, 8);
    ASSERT_EQ(update(name.c_str(), image), 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_EQ(reader.boot_report().name, name);
    EXPECT_TRUE(reader.boot_report().data == image);
}

TEST_F(FirmwareTest, SecondUpdateWhileOneRunsIsRefused)
{
    Reader reader(boot_loader());
    connect(reader);
    Bytes image = random_image(20000, 4);
    std::atomic<int32_t> first{1};
    std::thread t([&] { first = update("one.bin", image); });
    ASSERT_TRUE(reader.device().wait_out_count(vantrel_emu::kEpDataOut, 1, kWait)); // under way
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(update("two.bin", image), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms); // refused, not queued
    t.join();
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_EQ(reader.boot_report().name, "one.bin");
    EXPECT_TRUE(reader.boot_report().data == image);
}

TEST_F(FirmwareTest, UnplugDuringAnUpdateFailsItAndTheNextOneWorks)
{
    Reader reader(boot_loader());
    connect(reader);
    Bytes image = random_image(100000, 6);
    std::atomic<int32_t> result{1};
    std::thread t([&] { result = update("cut.bin", image); });
    // A few blocks in (1029 bytes each, as 512 + 512 + 5), the reader goes.
    ASSERT_TRUE(reader.device().wait_out_count(vantrel_emu::kEpDataOut, 20, kWait));
    size_t mark = Log::get().mark();
    reader.device().unplug();
    t.join(); // bounded by the retry budget
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
    // Back, in its boot loader again: a fresh update goes through.
    reader.device().plug(vantrel_emu::kPidBoot);
    wait_connected(reader.device(), vantrel_emu::kPidBoot);
    EXPECT_EQ(update("again.bin", image), 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_EQ(reader.boot_report().name, "again.bin");
    EXPECT_TRUE(reader.boot_report().data == image);
}

TEST_F(FirmwareTest, IndependentReceiverGetsTheSameImage)
{
    Reader::Options opt = boot_loader();
    opt.boot.relay_rb = true;
    Reader reader(opt);
    connect(reader);
    Bytes image = random_image(70000, 11);
    ASSERT_EQ(update("rb.bin", image), 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait)); // rb has written its file
    auto report = reader.boot_report();
    EXPECT_EQ(report.name, "rb.bin");
    EXPECT_TRUE(report.data == image) << vantrel_emu::summarize(report);
}

namespace
{
std::mutex progress_mutex;
std::vector<std::pair<uint32_t, uint32_t>> progress_seen;
void on_progress(uint32_t sent, uint32_t total)
{
    std::lock_guard<std::mutex> lock(progress_mutex);
    progress_seen.emplace_back(sent, total);
}
} // namespace

TEST_F(FirmwareTest, ProgressFollowsAcknowledgedBlocks)
{
    Reader reader(
        boot_loader({{BootStep::Data, BootFaultKind::Nak, 2, 1, 0ms}})); // block 2 goes twice
    connect(reader);
    ASSERT_EQ(fw_update_progress_set(on_progress), 0);
    ASSERT_EQ(update("p.bin", random_image(5000, 9)), 0);
    ASSERT_EQ(fw_update_progress_set(nullptr), 0);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0, 5000}, {1024, 5000}, {2048, 5000}, {3072, 5000}, {4096, 5000}, {5000, 5000}};
    {
        std::lock_guard<std::mutex> lock(progress_mutex);
        EXPECT_EQ(progress_seen, expected);
        progress_seen.clear();
    }
    // Turned off: a second update reports nothing.
    reader.restart_boot();
    ASSERT_EQ(update("p.bin", random_image(100, 9)), 0);
    std::lock_guard<std::mutex> lock(progress_mutex);
    EXPECT_TRUE(progress_seen.empty());
}

// A frame callback that blocks with more than a megabyte of frames behind it
// holds the reader's frames back by the bus; the update still runs whole,
// since the boot loader's replies never wait behind the host's frames (an
// image of more blocks than a receive ring has transfers).
TEST_F(FirmwareTest, UpdateRunsWhileTheFrameCallbackIsBlocked)
{
    Reader reader(run_mode_reader());
    Latch entered, release;
    current().on_frame = [&](uint8_t, const Bytes &) {
        entered.open();
        release.wait(120000ms);
    };
    connect(reader);
    StopLinkOnExit stop_first;
    OpenOnExit unblock{release};
    for (int i = 0; i < 40; i++)
        reader.device().send_message(encode_frame(0x21, pattern(60000, static_cast<uint8_t>(i))));
    ASSERT_TRUE(entered.wait(30000ms)) << "no frame reached the callback";
    // A megabyte is 16,384 packets of 64 bytes.
    ASSERT_NE(wait_held_back(reader.device(), {vantrel_emu::kEpDataIn}, 16384, 60000ms), 0u)
        << "the frames were not held back";

    const Bytes image = random_image(160 * 1024, 7);
    const Outcome got = on_fresh_thread([&] { return update("fw.bin", image); });
    release.open();
    EXPECT_EQ(got, (Outcome{0, WCID_OK}));
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    auto report = reader.boot_report();
    EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
    EXPECT_TRUE(report.data == image);
}
