// Why calls fail, as a host meets it on the emulated reader: the reasons of
// wcid_last_error() and wcid_link_problem() for a missing, refused or busy
// reader, no manager, bad arguments, an update that owns the data channel, a
// call from inside a callback and an update that ends early; the link
// callback's opens and closes around the frames, the log callback in place of
// standard output, the reasons' texts and the library's version.
#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::BootFaultKind;
using vantrel_emu::BootOptions;
using vantrel_emu::BootStep;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDataOut;
using vantrel_emu::kEpDebugOut;
using vantrel_emu::kPidBoot;
using vantrel_emu::kPidRun;
using vantrel_emu::kPidRun2;
using vantrel_emu::Reader;
using Clock = std::chrono::steady_clock;

namespace
{

// Catches a hang; times nothing.
constexpr ms kHang = 15000ms;

const uint8_t kBytes[3] = {0xB1, 0xB2, 0xB3};

Reader::Options boot_loader(BootOptions boot = {})
{
    Reader::Options opt;
    opt.pid = kPidBoot;
    opt.boot = std::move(boot);
    return opt;
}

// A boot loader with one fault: `times` replies of `step` (from its `which`-th) are `kind`.
Reader::Options faulty_boot_loader(BootStep step, BootFaultKind kind, int which, int times)
{
    BootOptions boot;
    boot.faults = {{step, kind, which, times, 0ms}};
    return boot_loader(boot);
}

// The three writers with three bytes each, refused for `reason`: the data
// write and the command send nothing (-1), the debug write hands no byte to
// a transfer (3).
void expect_writes_refused(int32_t reason)
{
    EXPECT_EQ(on_fresh_thread([] { return wcid_data_write(kBytes, 3, 1); }), (Outcome{-1, reason}));
    EXPECT_EQ(on_fresh_thread([] { return device_cmd_send(0x21, kBytes, 3); }),
              (Outcome{-1, reason}));
    EXPECT_EQ(on_fresh_thread([] { return wcid_debug_write(kBytes, 3); }), (Outcome{3, reason}));
}

// The firmware progress callback of every test here; it forwards to the hook,
// which a test sets while no update runs.
std::function<void(uint32_t sent, uint32_t total)> progress_hook;
std::atomic<int> progress_calls{0};
void on_progress(uint32_t sent, uint32_t total)
{
    progress_calls++;
    if (progress_hook)
        progress_hook(sent, total);
}

// A progress callback that an update under way must not take on.
std::atomic<int> other_progress_calls{0};
void other_progress(uint32_t, uint32_t)
{
    other_progress_calls++;
}

// A link callback that forwards to a function.
struct LinkProbe {
    std::function<void(int32_t state, int32_t reason)> fn;
};
void link_probe_cb(int32_t state, int32_t reason, void *user)
{
    static_cast<LinkProbe *>(user)->fn(state, reason);
}

// How an update on a thread of its own ended, and when it returned.
struct Ended {
    Outcome outcome;
    Clock::time_point at;
};
std::future<Ended> update_async(const Bytes &image)
{
    return std::async(std::launch::async, [&image] {
        const int32_t rc = update("fw.bin", image);
        return Ended{{rc, wcid_last_error()}, Clock::now()};
    });
}

class ReasonsTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        progress_hook = nullptr;
        progress_calls = 0;
        other_progress_calls = 0;
        ASSERT_EQ(fw_update_progress_set(on_progress), 0);
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        fw_update_progress_set(nullptr);
        progress_hook = nullptr;
        wcid_link_callback_set(nullptr, nullptr);
        wcid_log_set(nullptr, nullptr);
    }
    void connect(Device &dev)
    {
        start_link();
        wait_connected(dev, dev.pid());
    }
};

} // namespace

// --- why no reader is open ---------------------------------------------------

// A reader that is attached but can't be opened or claimed: the link problem
// names why as soon as the manager has tried, and so does every write, which
// sends nothing.  Once the reader lets itself be opened, the link opens.
TEST_F(ReasonsTest, WhyAnAttachedReaderIsNotOpen)
{
    struct Case {
        const char *what;
        bool at_open; // the open fails, else the claim
        int err;
        int32_t reason;
    };
    const Case cases[] = {
        {"this user may not open it", true, EACCES, WCID_ERR_ACCESS},
        {"its open fails", true, EIO, WCID_ERR_IO},
        {"another program holds its interface", false, EBUSY, WCID_ERR_BUSY},
        {"its claim fails", false, EPROTO, WCID_ERR_IO},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Device dev;
        auto attempts = [&] { return c.at_open ? dev.open_refusals() : dev.claim_attempts(); };
        if (c.at_open)
            dev.refuse_open(c.err);
        else
            dev.refuse_claim(c.err);
        start_link();
        // After the second attempt the first one's reason is in.
        ASSERT_TRUE(wait_until([&] { return attempts() >= 2; }, kConnect));
        EXPECT_EQ(wcid_device_connect_state(), -1);
        EXPECT_EQ(wcid_link_problem(), c.reason);
        expect_writes_refused(c.reason);
        EXPECT_TRUE(dev.out_urbs().empty());
        if (c.at_open)
            dev.allow_open();
        else
            dev.allow_claim();
        wait_connected(dev, kPidRun);
        EXPECT_EQ(wcid_link_problem(), WCID_OK);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// With no reader attached the reason is that: at the start, and once a reader
// that could not be opened has left, whose reason then no longer holds.
TEST_F(ReasonsTest, NoReaderAttached)
{
    start_link();
    EXPECT_EQ(wcid_link_problem(), WCID_ERR_NO_READER);
    expect_writes_refused(WCID_ERR_NO_READER);
    Device dev(Device::Options{kPidRun, false});
    dev.refuse_open(); // before the manager can see it
    dev.plug();
    ASSERT_TRUE(wait_until([] { return wcid_link_problem() == WCID_ERR_ACCESS; }, kConnect));
    dev.unplug();
    EXPECT_TRUE(wait_until([] { return wcid_link_problem() == WCID_ERR_NO_READER; }, kConnect));
    expect_writes_refused(WCID_ERR_NO_READER);
}

// No manager, before the first start (this test alone in a process of its
// own: see CMakeLists.txt) and after a stop: the link and the writers say so,
// an update is refused before it begins, and there is no update to cancel.
TEST_F(ReasonsTest, NothingWorksWithoutAManager)
{
    const Bytes image = random_image(100, 1);
    auto expect_no_manager = [&] {
        EXPECT_EQ(wcid_link_problem(), WCID_ERR_NOT_STARTED);
        expect_writes_refused(WCID_ERR_NOT_STARTED);
        EXPECT_EQ(on_fresh_thread([&] { return update("fw.bin", image); }),
                  (Outcome{-1, WCID_ERR_NOT_STARTED}));
        EXPECT_EQ(on_fresh_thread(fw_update_cancel), (Outcome{-1, WCID_ERR_NO_UPDATE}));
        EXPECT_EQ(progress_calls, 0) << "an update began";
    };
    {
        SCOPED_TRACE("not started");
        expect_no_manager();
    }
    BootOptions boot;
    boot.repeat_c = 100ms; // would take an update at any time
    Reader reader(boot_loader(boot));
    connect(reader.device());
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    {
        SCOPED_TRACE("stopped");
        expect_no_manager();
    }
    EXPECT_TRUE(reader.device().out_urbs().empty());
}

// --- refused calls -------------------------------------------------------------

// Bad arguments are refused before anything goes out: a running reader is
// neither written to nor sent into its boot loader.
TEST_F(ReasonsTest, BadArgumentsAreRefusedBeforeAnythingIsSent)
{
    Reader reader(run_mode_reader());
    connect(reader.device());
    const Bytes big(65531, 0x44);
    const uint8_t image[4] = {1, 2, 3, 4};
    const std::string long_name(126, 'n'); // with the size's digit and two zeros: 129 bytes
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t result;
        int32_t reason = WCID_ERR_ARGUMENT;
    };
    const std::vector<Case> cases = {
        {"data write of NULL", [] { return wcid_data_write(nullptr, 3, 1); }, -1},
        {"debug write of NULL", [] { return wcid_debug_write(nullptr, 3); }, 3},
        {"command with a NULL payload", [] { return device_cmd_send(0x21, nullptr, 3); }, -1},
        {"command too long for a frame", [&] { return device_cmd_send(0x21, big.data(), 65531); },
         -1},
        {"update with an empty name", [&] { return fw_update_send("", image, 4); }, -1},
        {"update with no name", [&] { return fw_update_send(nullptr, image, 4); }, -1},
        {"update with a name the header can't hold",
         [&] { return fw_update_send(long_name.c_str(), image, 4); }, -1},
        {"update with no image", [] { return fw_update_send("fw.bin", nullptr, 4); }, -1},
        {"update of size 0", [&] { return fw_update_send("fw.bin", image, 0); }, -1},
        {"update of a negative size", [&] { return fw_update_send("fw.bin", image, -4); }, -1},
        {"cancel with no update running", fw_update_cancel, -1, WCID_ERR_NO_UPDATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(on_fresh_thread(c.call), (Outcome{c.result, c.reason}));
    }
    EXPECT_TRUE(reader.device().out_urbs().empty());
    EXPECT_EQ(reader.reboots(), 0);
    EXPECT_EQ(progress_calls, 0);
    EXPECT_EQ(wcid_device_connect_state(), kPidRun);
}

// The reason belongs to the thread that failed and stays until its next
// failure: a success leaves it, another thread's failure does not touch it.
TEST_F(ReasonsTest, LastErrorIsTheThreadsOwnAndOutlivesASuccess)
{
    Device dev;
    connect(dev);
    EXPECT_EQ(on_fresh_thread(wcid_last_error), (Outcome{WCID_OK, WCID_OK}));
    ASSERT_EQ(wcid_data_write(nullptr, 1, 1), -1);
    ASSERT_EQ(wcid_last_error(), WCID_ERR_ARGUMENT);
    EXPECT_EQ(device_cmd_send(0x21, kBytes, 3), 8);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_ARGUMENT) << "a success cleared the reason";
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    EXPECT_EQ(on_fresh_thread([] { return wcid_data_write(kBytes, 3, 1); }),
              (Outcome{-1, WCID_ERR_NOT_STARTED}));
    EXPECT_EQ(wcid_last_error(), WCID_ERR_ARGUMENT) << "another thread's failure came through";
    EXPECT_EQ(wcid_data_write(kBytes, 3, 1), -1);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_NOT_STARTED);
}

// The boot loader reads no command frames: a command is refused and sends
// nothing; raw data still goes out.
TEST_F(ReasonsTest, CommandsToTheBootLoaderAreRefused)
{
    Device dev(Device::Options{kPidBoot});
    connect(dev);
    EXPECT_EQ(on_fresh_thread([] { return device_cmd_send(0x21, kBytes, 3); }),
              (Outcome{-1, WCID_ERR_BOOT_LOADER}));
    EXPECT_EQ(on_fresh_thread([] { return device_cmd_send(0x21, nullptr, 0); }),
              (Outcome{-1, WCID_ERR_BOOT_LOADER}));
    EXPECT_EQ(on_fresh_thread([] { return wcid_data_write(kBytes, 3, 1); }), (Outcome{3, WCID_OK}));
    const auto out = dev.out_urbs(kEpDataOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, Bytes(kBytes, kBytes + 3));
    EXPECT_EQ(wcid_link_problem(), WCID_OK);
}

// While an update runs (here held at its start by its progress callback) it
// owns the data channel and its progress callback: a second update, the
// host's data writes and commands, and a new progress callback are refused;
// the debug channel stays open.  The update goes through untouched.
TEST_F(ReasonsTest, AnUpdateOwnsTheDataChannelWhileItRuns)
{
    Reader reader(boot_loader());
    connect(reader.device());
    Latch started, go_on;
    progress_hook = [&](uint32_t sent, uint32_t) {
        if (sent == 0) {
            started.open();
            go_on.wait(kHang);
        }
    };
    const Bytes image = random_image(5000, 2);
    auto first = update_async(image);
    OpenOnExit let_it_go{go_on};
    ASSERT_TRUE(started.wait(kWait));
    const Outcome second = on_fresh_thread([&] { return update("two.bin", image); });
    const Outcome data = on_fresh_thread([] { return wcid_data_write(kBytes, 3, 1); });
    const Outcome cmd = on_fresh_thread([] { return device_cmd_send(0x21, kBytes, 3); });
    const Outcome debug = on_fresh_thread([] { return wcid_debug_write(kBytes, 3); });
    const Outcome progress = on_fresh_thread([] { return fw_update_progress_set(other_progress); });
    const int32_t problem = wcid_link_problem();
    go_on.open();
    ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(first.get().outcome, (Outcome{0, WCID_OK}));
    EXPECT_EQ(second, (Outcome{-1, WCID_ERR_UPDATE_RUNNING}));
    EXPECT_EQ(data, (Outcome{-1, WCID_ERR_UPDATE_RUNNING}));
    EXPECT_EQ(cmd, (Outcome{-1, WCID_ERR_UPDATE_RUNNING}));
    EXPECT_EQ(debug, (Outcome{0, WCID_OK}));
    EXPECT_EQ(progress, (Outcome{-1, WCID_ERR_UPDATE_RUNNING}));
    EXPECT_EQ(problem, WCID_OK);
    const auto debug_out = reader.device().out_urbs(kEpDebugOut);
    ASSERT_EQ(debug_out.size(), 1u);
    EXPECT_EQ(debug_out[0].data, Bytes(kBytes, kBytes + 3));
    // The update kept the callback it started with, through all its blocks.
    EXPECT_EQ(progress_calls, 6);
    EXPECT_EQ(other_progress_calls, 0);
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    const auto report = reader.boot_report();
    EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
    EXPECT_EQ(report.name, "fw.bin");
    EXPECT_TRUE(report.data == image);
    // Over: the channel is the host's again.
    EXPECT_EQ(on_fresh_thread([] { return wcid_data_write(kBytes, 3, 1); }), (Outcome{3, WCID_OK}));
}

// A stop or an update from inside a callback would wait for the callback's
// own thread, or block it for seconds: both are refused, from the frame
// callback and from the link callback, and the link goes on.
TEST_F(ReasonsTest, CallsThatWouldWaitForTheirOwnCallbackAreRefused)
{
    Reader::Options opt = run_mode_reader();
    opt.echo = false;
    Reader reader(opt);
    const uint8_t image[4] = {1, 2, 3, 4};
    Outcome stop_in_frame{0, 0}, update_in_frame{0, 0}, stop_in_link{0, 0};
    Latch frame_done, link_done;
    current().on_frame = [&](uint8_t type, const Bytes &) {
        if (type != 0x31)
            return;
        stop_in_frame = after_another_failure(wcid_manage_thread_stop);
        update_in_frame = after_another_failure([&] { return fw_update_send("fw.bin", image, 4); });
        frame_done.open();
    };
    LinkProbe probe{[&](int32_t state, int32_t) {
        if (state == -1 || link_done.is_open())
            return;
        stop_in_link = after_another_failure(wcid_manage_thread_stop);
        link_done.open();
    }};
    ASSERT_EQ(wcid_link_callback_set(link_probe_cb, &probe), 0);
    StopLinkOnExit stop_first;
    connect(reader.device());
    ASSERT_TRUE(link_done.wait(kWait));
    reader.device().send_message(encode_frame(0x31, {}));
    ASSERT_TRUE(frame_done.wait(kWait));
    EXPECT_EQ(stop_in_frame, (Outcome{-1, WCID_ERR_IN_CALLBACK}));
    EXPECT_EQ(update_in_frame, (Outcome{-1, WCID_ERR_IN_CALLBACK}));
    EXPECT_EQ(stop_in_link, (Outcome{-1, WCID_ERR_IN_CALLBACK}));
    EXPECT_EQ(wcid_device_connect_state(), kPidRun);
    EXPECT_EQ(reader.reboots(), 0);
    EXPECT_TRUE(reader.device().out_urbs(kEpDataOut).empty());
    EXPECT_EQ(progress_calls, 0);
}

// --- updates that end early ------------------------------------------------------

// An update that fails says why: no boot loader came or none opened the
// transfer in time, the reader cancelled (CAN to a block twice, or CAN CAN in
// one reply), a block or the closing header went unacknowledged.
TEST_F(ReasonsTest, AnUpdateThatFailsSaysWhy)
{
    struct Case {
        const char *what;
        Reader::Options reader;
        int32_t reason;
        // Run in the progress callback at the transfer's start.
        std::function<void(Device &)> at_start;
    };
    std::vector<Case> cases;
    Reader::Options gone = run_mode_reader();
    gone.reboot_delay = 60000ms;
    cases.push_back({"a reader whose boot loader never comes", gone, WCID_ERR_NO_BOOT_LOADER, {}});
    BootOptions silent;
    silent.start_delay = 30000ms;
    cases.push_back({"a boot loader that never opens the transfer",
                     boot_loader(silent),
                     WCID_ERR_NO_BOOT_LOADER,
                     {}});
    cases.push_back({"CAN to a data block, twice",
                     faulty_boot_loader(BootStep::Data, BootFaultKind::Can, 2, 2),
                     WCID_ERR_CANCELLED_BY_READER,
                     {}});
    cases.push_back({"CAN CAN in one reply", boot_loader(silent), WCID_ERR_CANCELLED_BY_READER,
                     [](Device &dev) {
                         dev.send_message({0x18, 0x18});
                     }});
    cases.push_back({"five NAKs to one block",
                     faulty_boot_loader(BootStep::Data, BootFaultKind::Nak, 1, 5),
                     WCID_ERR_RETRIES,
                     {}});
    cases.push_back({"no reply to the closing header",
                     faulty_boot_loader(BootStep::Close, BootFaultKind::Drop, 0, 1000),
                     WCID_ERR_RETRIES,
                     {}});
    const Bytes image = random_image(4000, 3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader(c.reader);
        connect(reader.device());
        progress_hook = [&](uint32_t sent, uint32_t) {
            if (sent == 0 && c.at_start)
                c.at_start(reader.device());
        };
        EXPECT_EQ(on_fresh_thread([&] { return update("fw.bin", image); }),
                  (Outcome{-1, c.reason}));
        progress_hook = nullptr;
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// fw_update_cancel() ends a running update at once, from another thread or
// from the progress callback: once the transfer has begun the boot loader
// gets CAN CAN, before that nothing is sent.  Then there is no update to
// cancel.
TEST_F(ReasonsTest, TheHostCancelsAnUpdate)
{
    struct Case {
        const char *what;
        bool boot_opens;    // the boot loader opens the transfer
        bool from_progress; // cancelled inside the progress callback
    };
    const Case cases[] = {
        {"from another thread, blocks going out", true, false},
        {"from the progress callback", true, true},
        {"before the boot loader opened the transfer", false, false},
    };
    const Bytes image = random_image(100000, 4); // about 100 blocks: seconds of transfer
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BootOptions boot;
        if (!c.boot_opens)
            boot.start_delay = 30000ms;
        Reader reader(boot_loader(boot));
        connect(reader.device());
        Latch cancelling;
        std::atomic<int32_t> cancelled{1};
        Clock::time_point cancel_at;
        // The first block acknowledged, or the start of a transfer that no
        // boot loader opens.
        const uint32_t when = c.boot_opens ? 1024 : 0;
        progress_hook = [&](uint32_t sent, uint32_t) {
            if (sent != when)
                return;
            if (c.from_progress) {
                cancel_at = Clock::now();
                cancelled = fw_update_cancel();
            }
            cancelling.open();
        };
        auto result = update_async(image);
        ASSERT_TRUE(cancelling.wait(kWait));
        if (!c.from_progress) {
            cancel_at = Clock::now();
            cancelled = fw_update_cancel();
        }
        ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
        const Ended ended = result.get();
        progress_hook = nullptr;
        EXPECT_EQ(ended.outcome, (Outcome{-1, WCID_ERR_CANCELLED}));
        EXPECT_EQ(cancelled, 0);
        const auto late = std::chrono::duration_cast<ms>(ended.at - cancel_at).count();
        EXPECT_LT(late, 1000) << "the update went on for " << late << " ms after the cancel";
        EXPECT_EQ(on_fresh_thread(fw_update_cancel), (Outcome{-1, WCID_ERR_NO_UPDATE}));
        const auto out = reader.device().out_urbs(kEpDataOut);
        if (c.boot_opens) {
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().data, (Bytes{0x18, 0x18})) << "no CAN CAN ended the transfer";
            EXPECT_FALSE(reader.boot_report().complete);
        } else {
            EXPECT_TRUE(out.empty()) << out.size() << " OUT URBs, the transfer never began";
        }
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// An update that a stop cuts short was cancelled by the host; one whose
// reader was unplugged and did not come back says the reader is gone.
TEST_F(ReasonsTest, AnUpdateCutShortByAStopOrAnUnplug)
{
    struct Case {
        const char *what;
        bool stop; // else unplug
        int32_t reason;
    };
    const Case cases[] = {
        {"a stop", true, WCID_ERR_CANCELLED},
        {"the reader unplugged", false, WCID_ERR_GONE},
    };
    const Bytes image = random_image(100000, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader(boot_loader());
        connect(reader.device());
        Latch flowing;
        progress_hook = [&](uint32_t sent, uint32_t) {
            if (sent > 0)
                flowing.open();
        };
        auto result = update_async(image);
        ASSERT_TRUE(flowing.wait(kWait));
        if (c.stop)
            ASSERT_EQ(wcid_manage_thread_stop(), 0);
        else
            reader.device().unplug();
        ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(result.get().outcome, (Outcome{-1, c.reason}));
        progress_hook = nullptr;
        EXPECT_FALSE(reader.boot_report().complete);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// An update whose thread is still in a slow progress callback while a stop,
// an init and a new update come: once its callback returns it finds the
// channel no longer its own, sends nothing into the new update and returns
// at once, cancelled; the new update goes through whole.
TEST_F(ReasonsTest, AnUpdateLeftBehindByAStopSendsNothingIntoTheNextOne)
{
    Reader reader(boot_loader());
    connect(reader.device());
    Latch inside, go_on;
    std::atomic<bool> blocked_once{false};
    progress_hook = [&](uint32_t sent, uint32_t) {
        if (sent > 0 && !blocked_once.exchange(true)) {
            inside.open();
            go_on.wait(kHang);
        }
    };
    OpenOnExit let_it_go{go_on};
    const Bytes old_image = random_image(20000, 21);
    const Bytes new_image = random_image(60000, 22);
    std::future<Ended> old_update = std::async(std::launch::async, [&old_image] {
        const int32_t rc = update("old.bin", old_image);
        return Ended{{rc, wcid_last_error()}, Clock::now()};
    });
    ASSERT_TRUE(inside.wait(kWait));
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    start_link();
    wait_connected(reader.device(), kPidBoot);
    reader.restart_boot();
    const size_t before = reader.device().out_urbs(kEpDataOut).size();
    std::future<Ended> new_update = std::async(std::launch::async, [&new_image] {
        const int32_t rc = update("new.bin", new_image);
        return Ended{{rc, wcid_last_error()}, Clock::now()};
    });
    // The new transfer is under way when the old update's callback returns.
    ASSERT_TRUE(reader.device().wait_out_count(kEpDataOut, before + 10, kWait));
    const Clock::time_point released = Clock::now();
    go_on.open();
    ASSERT_EQ(old_update.wait_for(kHang), std::future_status::ready);
    const Ended old_ended = old_update.get();
    EXPECT_EQ(old_ended.outcome, (Outcome{-1, WCID_ERR_CANCELLED}));
    const auto late = std::chrono::duration_cast<ms>(old_ended.at - released).count();
    EXPECT_LT(late, 1000) << "the old update went on for " << late << " ms";
    ASSERT_EQ(new_update.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(new_update.get().outcome, (Outcome{0, WCID_OK}));
    ASSERT_TRUE(reader.wait_boot_complete(kWait));
    const auto report = reader.boot_report();
    EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
    EXPECT_EQ(report.name, "new.bin");
    EXPECT_TRUE(report.data == new_image);
}

// An update takes the data channel between whole messages: a long host
// frame that is going out when the update begins goes out whole, and the
// command that restarts the reader follows as a message of its own.
TEST_F(ReasonsTest, AnUpdateWaitsForAHostFrameThatIsGoingOut)
{
    Reader::Options opt = run_mode_reader();
    opt.echo = false;
    Reader reader(opt);
    connect(reader.device());
    const Bytes payload = pattern(30000, 5); // about 60 chunks of 512 bytes
    std::future<Outcome> host = std::async(std::launch::async, [&payload] {
        const int32_t rc =
            device_cmd_send(0x21, payload.data(), static_cast<uint32_t>(payload.size()));
        return Outcome{rc, wcid_last_error()};
    });
    ASSERT_TRUE(reader.device().wait_out_count(kEpDataOut, 3, kWait)); // under way
    const Bytes image = random_image(3000, 23);
    EXPECT_EQ(on_fresh_thread([&image] { return update("fw.bin", image); }), (Outcome{0, WCID_OK}));
    ASSERT_EQ(host.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(host.get(), (Outcome{30005, WCID_OK}));
    std::vector<vantrel_emu::FrameRecord> sent;
    for (const auto &f : reader.frames())
        if (f.from_host)
            sent.push_back(f);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].valid && sent[0].frame.cmd == 0x21 && sent[0].frame.payload == payload);
    EXPECT_TRUE(sent[1].valid && sent[1].frame.cmd == 0x40) << sent[1].raw.size() << " bytes";
    EXPECT_TRUE(reader.wait_boot_complete(kWait));
    EXPECT_TRUE(reader.boot_report().data == image);
}

// The command that restarts the reader is checked: when it does not go out,
// the update ends at once with the write's reason, waits for no boot loader,
// and the reader stays in its firmware.
TEST_F(ReasonsTest, AnUpdateWhoseRestartCommandFailsSaysWhy)
{
    Reader reader(run_mode_reader());
    connect(reader.device());
    reader.device().fail_next_urbs(kEpDataOut, vantrel_emu::UrbError::Protocol, 1);
    EXPECT_EQ(on_fresh_thread([] { return update("fw.bin", random_image(100, 24)); }),
              (Outcome{-1, WCID_ERR_IO}));
    EXPECT_EQ(progress_calls, 0); // no transfer began
    EXPECT_EQ(reader.reboots(), 0);
    EXPECT_EQ(wcid_device_connect_state(), kPidRun);
}

// A cancel that comes once the closing header is out finds a finished
// transfer: the update waits for the boot loader's answer and succeeds when
// it comes; when none comes, the update was cancelled.  Either way no CAN
// goes to the boot loader after the closing header.
TEST_F(ReasonsTest, ACancelAsTheClosingHeaderIsAnsweredLeavesASuccess)
{
    struct Case {
        const char *what;
        BootFaultKind closing_reply;
        Outcome outcome;
    };
    const Case cases[] = {
        {"the answer comes late", BootFaultKind::Late, {0, WCID_OK}},
        {"no answer comes", BootFaultKind::Drop, {-1, WCID_ERR_CANCELLED}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BootOptions boot;
        boot.faults = {{BootStep::Close, c.closing_reply, 0, 1000, 300ms}};
        Reader reader(boot_loader(boot));
        connect(reader.device());
        const Bytes image = random_image(3000, 25);
        auto result = update_async(image);
        // The closing header: block 0 with nothing in it.
        uint64_t closing = 0;
        while (closing == 0) {
            auto urb = reader.device().wait_out_urb(kEpDataOut, kWait);
            ASSERT_TRUE(urb.has_value()) << "no closing header";
            const Bytes &d = urb->data;
            if (d.size() == 133 && d[0] == 0x01 && d[1] == 0 &&
                std::all_of(d.begin() + 3, d.begin() + 131, [](uint8_t b) { return b == 0; }))
                closing = urb->seq;
        }
        EXPECT_EQ(fw_update_cancel(), 0);
        ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
        EXPECT_EQ(result.get().outcome, c.outcome);
        if (c.outcome.result == 0) {
            EXPECT_TRUE(reader.wait_boot_complete(kWait));
            EXPECT_TRUE(reader.boot_report().ok()) << vantrel_emu::summarize(reader.boot_report());
        }
        for (const auto &urb : reader.device().out_urbs(kEpDataOut)) {
            if (urb.seq > closing) {
                EXPECT_EQ(std::count(urb.data.begin(), urb.data.end(), 0x18), 0)
                    << "a CAN after the closing header";
            }
        }
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
}

// --- the link and log callbacks ---------------------------------------------------

// The link callback sees every open, under the reader's identity, and every
// close with its reason: unplugged, an endpoint that kept failing, a stop.
// It runs on the delivery thread, in order with the frames: with a frame
// callback slower than the reader, the close still comes after the last frame
// of its connection.  NULL turns it off.
TEST_F(ReasonsTest, LinkCallbackOpensAndClosesAroundTheFrames)
{
    struct Event {
        bool link; // else a frame
        int32_t state, reason;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Event> events;
    auto record = [&](Event e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    };
    auto link_events = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const Event &e : events)
            if (e.link)
                out.emplace_back(e.state, e.reason);
        return out;
    };
    LinkProbe probe{[&](int32_t state, int32_t reason) {
        record({true, state, reason, std::this_thread::get_id()});
    }};
    current().on_frame = [&](uint8_t, const Bytes &) {
        std::this_thread::sleep_for(1ms);
        record({false, 0, 0, std::this_thread::get_id()});
    };
    ASSERT_EQ(wcid_link_callback_set(link_probe_cb, &probe), 0);
    StopLinkOnExit stop_first;
    Device dev;
    dev.set_pacing(2000);
    connect(dev);
    {
        Stream stream(dev, encode_frame(0x21, {1, 2, 3}));
        ASSERT_TRUE(current().wait_frames(20, kWait));
        replug(dev, kPidRun2);
        // With the stream running, some IN transfers are always between
        // their completion and their resubmission: the frames below show the
        // rings at work, not a count of pending transfers.
        ASSERT_TRUE(wait_state(kPidRun2, kConnect));
        const size_t before = current().frames_copy().size();
        ASSERT_TRUE(current().wait_frames(before + 20, kWait));
    }
    dev.fail_every_urb(kEpDataIn, vantrel_emu::UrbError::Protocol);
    // The close begins (the state reads -1 at once); the errors end before
    // the reopen, which waits one poll, whatever the callbacks have yet to
    // deliver.
    ASSERT_TRUE(wait_state(-1, kWait));
    dev.stop_urb_errors(kEpDataIn);
    ASSERT_TRUE(wait_until([&] { return link_events().size() >= 4; }, kWait));
    wait_connected(dev, kPidRun2);
    ASSERT_EQ(wcid_manage_thread_stop(), 0);

    const std::vector<std::pair<int32_t, int32_t>> expected = {
        {kPidRun, WCID_OK}, {-1, WCID_ERR_GONE}, {kPidRun2, WCID_OK},
        {-1, WCID_ERR_IO},  {kPidRun2, WCID_OK}, {-1, WCID_ERR_CANCELLED},
    };
    EXPECT_EQ(link_events(), expected);
    std::lock_guard<std::mutex> lock(mutex);
    bool open = false;
    int frames_outside = 0;
    std::set<std::thread::id> threads;
    for (const Event &e : events) {
        if (e.link)
            open = e.state != -1;
        else
            frames_outside += !open;
        threads.insert(e.thread);
    }
    EXPECT_EQ(frames_outside, 0) << "frames delivered while no connection was open";
    EXPECT_EQ(threads.size(), 1u) << "the link and frame callbacks ran on different threads";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    // Off: a connection that opens and closes calls nothing.
    ASSERT_EQ(wcid_link_callback_set(nullptr, nullptr), 0);
    const size_t count = events.size();
    connect(dev);
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    EXPECT_EQ(events.size(), count);
}

namespace
{
// The lines given to the log callback, with the thread each came on.
struct LogSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::thread::id>> lines;
    Outcome set_inside{0, 0}; // wcid_log_set() from inside the callback
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto &l : lines)
            out.push_back(l.first);
        return out;
    }
};
void to_sink(const char *line, void *user)
{
    auto &sink = *static_cast<LogSink *>(user);
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (sink.lines.empty())
        sink.set_inside = after_another_failure([] { return wcid_log_set(nullptr, nullptr); });
    sink.lines.emplace_back(line, std::this_thread::get_id());
}
struct LogOffOnExit {
    ~LogOffOnExit() { wcid_log_set(nullptr, nullptr); }
};
std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}
} // namespace

// The log callback receives exactly the lines that would have gone to
// standard output, from every thread that logs (the manager, an update's
// thread), and none go to standard output meanwhile.  It can't be replaced
// from inside itself.  NULL puts standard output back.
TEST_F(ReasonsTest, LogCallbackTakesTheLinesOfStandardOutput)
{
    // A run-mode reader sends a message too short for a frame, then a frame;
    // a boot loader takes an update.  The manager stops after each.
    auto events = [&] {
        {
            Device dev;
            connect(dev);
            dev.send_message({0x5A, 0x21, 0x00});
            dev.send_message(encode_frame(0x21, {7}));
            ASSERT_TRUE(current().wait_frames(current().frames_copy().size() + 1, kWait));
            ASSERT_EQ(wcid_manage_thread_stop(), 0);
        }
        Reader reader(boot_loader());
        connect(reader.device());
        ASSERT_EQ(update("fw.bin", random_image(3000, 6)), 0);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    };
    const size_t mark = Log::get().mark();
    events();
    const std::vector<std::string> on_stdout = Log::get().lines(mark);
    for (const char *line : {"wcid_device_connect", "rfid_data_analysis size error",
                             "filename = fw.bin, filesize = 3000",
                             "filename = (null), filesize = 0", "wcid_device_close"})
        EXPECT_NE(std::find(on_stdout.begin(), on_stdout.end(), line), on_stdout.end()) << line;

    LogSink sink;
    LogOffOnExit log_off;
    ASSERT_EQ(wcid_log_set(to_sink, &sink), 0);
    const size_t mark_with_callback = Log::get().mark();
    events();
    EXPECT_EQ(Log::get().lines(mark_with_callback), std::vector<std::string>{});
    EXPECT_EQ(sorted(sink.texts()), sorted(on_stdout));
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(sink.set_inside, (Outcome{-1, WCID_ERR_IN_CALLBACK}));
        // While the manager runs, every line goes to the callback on the
        // library's delivery thread, the update's own lines too: never on a
        // host thread inside a call of the library.
        for (const auto &[text, thread] : sink.lines)
            EXPECT_NE(thread, std::this_thread::get_id()) << text;
    }

    ASSERT_EQ(wcid_log_set(nullptr, nullptr), 0);
    const size_t lines_taken = sink.texts().size();
    const size_t back = Log::get().mark();
    Device dev;
    connect(dev);
    EXPECT_TRUE(Log::get().wait_line("wcid_device_connect", back, kWait));
    EXPECT_EQ(sink.texts().size(), lines_taken);
}

// --- texts and version ----------------------------------------------------------

// Each reason's text is its own and tells the user what to do about it.
TEST_F(ReasonsTest, EveryReasonHasATextOfItsOwnThatSaysWhatToDo)
{
    struct Case {
        int32_t reason;
        const char *what_to_do; // a part of the text
    };
    const Case cases[] = {
        {WCID_OK, "no error"},
        {WCID_ERR_NOT_STARTED, "call wcid_manage_thread_init first"},
        {WCID_ERR_NO_READER, "plug it in; `vantrel list` shows"},
        {WCID_ERR_ACCESS, "install the udev rule 70-vantrel.rules, then replug"},
        {WCID_ERR_BUSY, "close that program, or choose another reader (`vantrel list`)"},
        {WCID_ERR_NO_DRIVER, "bind WinUSB"},
        {WCID_ERR_ARGUMENT, "vantrel.h"},
        {WCID_ERR_IN_CALLBACK, "from another thread"},
        {WCID_ERR_FORKED, "use it from the parent"},
        {WCID_ERR_UPDATE_RUNNING, "wait for it to end, or cancel it"},
        {WCID_ERR_NO_BOOT_LOADER, "replug the reader and update again"},
        {WCID_ERR_RETRIES, "check the cable"},
        {WCID_ERR_CANCELLED_BY_READER, "check that the image is meant for this reader"},
        {WCID_ERR_CANCELLED, "a cancel, or a stop of the link"},
        {WCID_ERR_IO, "check the cable, or replug the reader"},
        {WCID_ERR_GONE, "plug it in again"},
        {WCID_ERR_NO_MEMORY, "try again"},
        {WCID_ERR_BOOT_LOADER, "update its firmware, or replug the reader"},
        {WCID_ERR_CONFIGURATION, "check that it is the reader, or replug it"},
        {WCID_ERR_NO_UPDATE, "no firmware update is running"},
    };
    std::set<std::string> texts;
    for (const Case &c : cases) {
        const char *text = wcid_error_text(c.reason);
        ASSERT_NE(text, nullptr) << c.reason;
        EXPECT_NE(std::string(text).find(c.what_to_do), std::string::npos)
            << c.reason << ": " << text;
        EXPECT_TRUE(texts.insert(text).second) << c.reason << " has the text of another: " << text;
    }
    for (int32_t unknown : {-1, WCID_ERR_NO_UPDATE + 1, 255, INT32_MIN, INT32_MAX}) {
        const char *text = wcid_error_text(unknown);
        ASSERT_NE(text, nullptr) << unknown;
        EXPECT_STRNE(text, "") << unknown;
        EXPECT_EQ(texts.count(text), 0u) << unknown << " reads as a known reason: " << text;
    }
}

TEST_F(ReasonsTest, VersionIsTheHeaders)
{
    EXPECT_EQ(vantrel_version(), (uint32_t(VANTREL_VERSION_MAJOR) << 16) |
                                     (uint32_t(VANTREL_VERSION_MINOR) << 8) |
                                     uint32_t(VANTREL_VERSION_PATCH));
}

// A boot loader that opens the transfer and then falls silent: the cancel
// comes while the sender waits up to 3 s for the header's reply, and that
// wait ends at once.
TEST_F(ReasonsTest, ACancelEndsTheWaitForAReply)
{
    Device boot(Device::Options{kPidBoot});
    connect(boot);
    boot.send_message({'C'});
    const Bytes image = random_image(5000, 9);
    auto result = update_async(image);
    ASSERT_TRUE(boot.wait_out_bytes(kEpDataOut, 133, kWait)); // the header block
    std::this_thread::sleep_for(50ms);                        // the sender waits
    const Clock::time_point cancel_at = Clock::now();
    ASSERT_EQ(fw_update_cancel(), 0);
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
    const Ended ended = result.get();
    EXPECT_EQ(ended.outcome, (Outcome{-1, WCID_ERR_CANCELLED}));
    const auto late = std::chrono::duration_cast<ms>(ended.at - cancel_at).count();
    EXPECT_LT(late, 1500) << "the wait for the header's reply went on for " << late << " ms";
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
}
