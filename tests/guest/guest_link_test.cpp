// The library on a real Linux USB stack, inside a guest kernel: the host side
// is the library's shared object on the stock libusb (usbfs, the USB core, the
// dummy_hcd host controller); the reader is the emulator's firmware models on
// a user-space gadget (gadgetfs, dummy_hcd's device controller), in this
// process.  Run by scripts/usb-guest.sh inside qemu.
#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "link_common.h"
#include "vantrel_gadget.h"

using namespace link_test;
using vantrel_emu::Answer;
using vantrel_emu::encode_frame;
using vantrel_emu::GadgetTransport;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDataOut;
using vantrel_emu::kEpDebugIn;
using vantrel_emu::kEpDebugOut;
using vantrel_emu::kPidBoot;
using vantrel_emu::kPidRun;
using vantrel_emu::kPidRun2;
using vantrel_emu::OutUrb;
using vantrel_emu::Reader;

namespace
{

// The guest runs on an emulated CPU: enumeration and a restart take seconds
// when the machine is busy.  Bounds that catch a hang.
constexpr ms kGuestConnect = 20000ms;
constexpr ms kGuestWait = 10000ms;

GadgetTransport &gadget()
{
    static GadgetTransport g([] {
        GadgetTransport::Options o;
        o.verbose = std::getenv("VANTREL_GADGET_VERBOSE") != nullptr;
        return o;
    }());
    return g;
}

Reader::Options run_reader()
{
    Reader::Options o;
    o.reboot_delay = 300ms;
    o.plug = false;
    return o;
}

// The bytes of the OUT packets, and their sizes.
Bytes joined(const std::vector<OutUrb> &packets)
{
    Bytes b;
    for (const auto &u : packets)
        b.insert(b.end(), u.data.begin(), u.data.end());
    return b;
}

class GuestTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_current(new Received);
        log_mark_ = Log::get().mark();
        gadget().clear_out();
    }
    void TearDown() override
    {
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        reader_.reset(); // unplugs
        delete release_current();
    }
    // A reader on the gadget, plugged in, and the library connected to it.
    void start(Reader::Options o = run_reader())
    {
        reader_ = std::make_unique<Reader>(o, gadget());
        gadget().plug(o.pid);
        ASSERT_EQ(wcid_manage_thread_init(frame_cb, debug_cb), 0);
        ASSERT_TRUE(gadget().wait_configured(kGuestConnect)) << "the host never configured it";
        ASSERT_TRUE(wait_link_state(o.pid, kGuestConnect))
            << "state " << wcid_device_connect_state();
    }
    // Sends a frame from the reader and waits until the host's callback has it.
    void expect_frame_from_reader(uint8_t ep_marker)
    {
        const size_t before = current().frames_copy().size();
        gadget().send_message(encode_frame(0x31, {ep_marker, 2, 3}));
        ASSERT_TRUE(current().wait_frames(before + 1, kGuestWait)) << "no frame";
        EXPECT_EQ(current().frames_copy().back().payload, (Bytes{ep_marker, 2, 3}));
    }
    void expect_debug_from_reader(uint8_t marker)
    {
        const size_t before = current().debug_copy().size();
        gadget().send_debug({marker, 0x44});
        ASSERT_TRUE(current().wait_debug(before + 1, kGuestWait)) << "no debug bytes";
        EXPECT_EQ(current().debug_copy().back(), (Bytes{marker, 0x44}));
    }

    std::unique_ptr<Reader> reader_;
    size_t log_mark_ = 0;
};

} // namespace

TEST_F(GuestTest, ConnectsToEachRunIdentityAndSaysSo)
{
    for (uint16_t pid : {kPidRun, kPidRun2}) {
        SCOPED_TRACE(pid);
        const size_t mark = Log::get().mark();
        Reader::Options o = run_reader();
        o.pid = pid;
        start(o);
        EXPECT_TRUE(Log::get().wait_line("wcid_device_connect", mark, kGuestWait));
        EXPECT_EQ(wcid_device_connect_state(), pid);
        EXPECT_EQ(wcid_manage_thread_stop(), 0);
        EXPECT_TRUE(Log::get().wait_line("wcid_device_close", mark, kGuestWait));
        reader_.reset();
    }
}

TEST_F(GuestTest, CommandsAreAnswered)
{
    start();
    reader_->set_answer(0x10, Answer::frame(0x11, {0xCA, 0xFE}));
    const uint8_t payload[3] = {7, 8, 9};
    ASSERT_EQ(device_cmd_send(0x10, payload, sizeof payload), 8);
    ASSERT_TRUE(current().wait_frames(1, kGuestWait));
    EXPECT_EQ(current().frames_copy()[0].type, 0x11);
    EXPECT_EQ(current().frames_copy()[0].payload, (Bytes{0xCA, 0xFE}));
    ASSERT_TRUE(reader_->wait_host_frames(1, kGuestWait));
    const auto frames = reader_->frames();
    ASSERT_TRUE(frames[0].valid);
    EXPECT_EQ(frames[0].frame.cmd, 0x10);
    EXPECT_EQ(frames[0].frame.payload, Bytes(payload, payload + 3));
}

TEST_F(GuestTest, FramesOfEverySizeGoBothWays)
{
    // The reader echoes each frame.  Frame sizes (payload + 5) around the
    // 64-byte packet and the 512-byte chunk: 64, 128 and 512 end with a
    // zero-length packet in both directions.
    start();
    const size_t payloads[] = {0, 1, 58, 59, 60, 123, 250, 507, 508, 700, 2000};
    for (size_t i = 0; i < sizeof payloads / sizeof payloads[0]; i++) {
        const size_t n = payloads[i];
        SCOPED_TRACE(n + 5);
        const Bytes payload = pattern(n, static_cast<uint8_t>(i + 1));
        gadget().clear_out();
        ASSERT_EQ(device_cmd_send(0x21, payload.data(), static_cast<uint32_t>(n)),
                  static_cast<int32_t>(n + 5));
        ASSERT_TRUE(current().wait_frames(i + 1, kGuestWait));
        const auto got = current().frames_copy()[i];
        EXPECT_EQ(got.type, 0x21);
        EXPECT_EQ(got.payload, payload);
        const auto packets = gadget().out_packets(kEpDataOut);
        EXPECT_EQ(joined(packets), encode_frame(0x21, payload));
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets.back().data.empty(), (n + 5) % 64 == 0)
            << "a zero-length packet ends a message of a multiple of 64 bytes, and only that";
    }
}

TEST_F(GuestTest, BurstFromTheReaderArrivesWholeAndInOrder)
{
    // Frames of 1 to 400 payload bytes, back to back, as fast as the bus
    // takes them: every one arrives, whole and in order.
    start();
    constexpr size_t kFrames = 400;
    for (size_t i = 0; i < kFrames; i++) {
        Bytes payload = pattern(1 + (i * 37) % 400, static_cast<uint8_t>(i));
        payload[0] = static_cast<uint8_t>(i);
        gadget().send_message(encode_frame(0x30, payload));
    }
    ASSERT_TRUE(current().wait_frames(kFrames, 60s))
        << current().frames_copy().size() << " of " << kFrames;
    const auto frames = current().frames_copy();
    for (size_t i = 0; i < kFrames; i++) {
        Bytes payload = pattern(1 + (i * 37) % 400, static_cast<uint8_t>(i));
        payload[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(frames[i].payload, payload) << "frame " << i;
    }
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
}

TEST_F(GuestTest, DebugBytesGoBothWays)
{
    start();
    const Bytes host = pattern(150, 3);
    EXPECT_EQ(wcid_debug_write(host.data(), static_cast<uint16_t>(host.size())), 0);
    ASSERT_TRUE(gadget().wait_out_bytes(kEpDebugOut, host.size(), kGuestWait));
    const auto packets = gadget().out_packets(kEpDebugOut);
    EXPECT_EQ(joined(packets), host);
    EXPECT_TRUE(std::none_of(packets.begin(), packets.end(), [](const OutUrb &u) {
        return u.data.empty();
    })) << "a debug write is never followed by a zero-length packet";

    // From the reader: packets of at most 64 bytes, passed on as they come.
    const Bytes device = pattern(100, 9);
    gadget().send_debug(device);
    ASSERT_TRUE(wait_until(
        [] {
            size_t n = 0;
            for (const auto &d : current().debug_copy())
                n += d.size();
            return n >= 100;
        },
        kGuestWait));
    Bytes got;
    for (const auto &d : current().debug_copy()) {
        EXPECT_LE(d.size(), 64u);
        got.insert(got.end(), d.begin(), d.end());
    }
    EXPECT_EQ(got, device);
    EXPECT_TRUE(gadget().out_packets(kEpDataOut).empty());
}

TEST_F(GuestTest, WritesArePacedAsTheDeviceSeesThem)
{
    // 512-byte chunks with a 10 ms pause after each: the device reads a chunk
    // at a time, and the next chunk cannot come before the pause is over.
    start();
    const Bytes data = pattern(2600, 5);
    ASSERT_EQ(wcid_data_write(data.data(), static_cast<uint16_t>(data.size()), 1), 2600);
    ASSERT_TRUE(gadget().wait_out_bytes(kEpDataOut, data.size(), kGuestWait));
    const auto packets = gadget().out_packets(kEpDataOut);
    EXPECT_EQ(joined(packets), data);
    // The reads, each a chunk: 512 * 5 + 40.
    std::vector<std::pair<size_t, vantrel_emu::Clock::time_point>> reads;
    for (const auto &u : packets) {
        if (reads.empty() || reads.back().second != u.time)
            reads.emplace_back(0, u.time);
        reads.back().first += u.data.size();
    }
    ASSERT_EQ(reads.size(), 6u);
    // The gadget stamps a chunk when its read returns, which on the guest's
    // emulated CPU can come a millisecond or two after the bus took it: one
    // late stamp shortens the gap after it.  So each gap must show a pause
    // (half of it, where no pause at all is well under a millisecond), and
    // the five pauses together all of theirs but for one late stamp.
    const auto ms = [&](size_t a, size_t b) {
        return std::chrono::duration<double, std::milli>(reads[b].second - reads[a].second).count();
    };
    for (size_t i = 1; i < reads.size(); i++) {
        EXPECT_EQ(reads[i - 1].first, 512u);
        EXPECT_GE(ms(i - 1, i), 5.0) << "chunk " << i;
    }
    EXPECT_GE(ms(0, reads.size() - 1), 45.0);
    EXPECT_EQ(reads.back().first, 40u);
}

TEST_F(GuestTest, UnplugAndReplugWithFramesFlowing)
{
    start();
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        const uint8_t p[4] = {1, 2, 3, 4};
        while (!stop) {
            device_cmd_send(0x22, p, sizeof p); // echoed; fails while unplugged
            std::this_thread::sleep_for(5ms);
        }
    });
    for (uint16_t pid : {kPidRun, kPidRun2, kPidRun}) {
        SCOPED_TRACE(pid);
        const size_t before = current().frames_copy().size();
        ASSERT_TRUE(current().wait_frames(before + 10, kGuestWait)) << "frames stopped";
        const size_t mark = Log::get().mark();
        gadget().unplug();
        ASSERT_TRUE(Log::get().wait_line("wcid_device_close", mark, kGuestWait));
        EXPECT_TRUE(wait_link_state(-1, kGuestWait));
        gadget().plug(pid);
        ASSERT_TRUE(wait_link_state(pid, kGuestConnect)) << "not reopened";
        EXPECT_TRUE(Log::get().wait_line("wcid_device_connect", mark, kGuestWait));
    }
    const size_t before = current().frames_copy().size();
    EXPECT_TRUE(current().wait_frames(before + 10, kGuestWait)) << "no frames after the replug";
    stop = true;
    talker.join();
    for (const auto &f : current().frames_copy())
        EXPECT_EQ(f.payload, (Bytes{1, 2, 3, 4}));
}

TEST_F(GuestTest, FirmwareUpdateThroughTheBootLoaderAndBack)
{
    struct Case {
        const char *name;
        bool rb; // lrzsz's rb behind the boot loader, else the emulator's receiver
        size_t size;
    };
    const Case cases[] = {{"model.bin", false, 40000}, {"rb.bin", true, 30000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reader::Options o = run_reader();
        o.boot.relay_rb = c.rb;
        o.boot.reboot_after = true; // and back into run mode
        start(o);
        const Bytes image = random_image(c.size, static_cast<unsigned>(c.size));
        const size_t mark = Log::get().mark();
        EXPECT_EQ(update(c.name, image), 0) << wcid_error_text(wcid_last_error()) << "; "
                                            << vantrel_emu::summarize(reader_->boot_report());
        EXPECT_TRUE(reader_->wait_boot_complete(kGuestWait));
        const auto report = reader_->boot_report();
        EXPECT_EQ(report.name, c.name);
        EXPECT_TRUE(report.data == image) << vantrel_emu::summarize(report);
        if (c.rb)
            EXPECT_EQ(report.rb_exit, 0);
        else
            EXPECT_TRUE(report.ok()) << vantrel_emu::summarize(report);
        // Run mode again, under the product ID it had, and the link follows.
        EXPECT_TRUE(reader_->wait_pid(kPidRun, kGuestConnect));
        EXPECT_TRUE(wait_link_state(kPidRun, kGuestConnect));
        EXPECT_GE(Log::get().count("wcid_device_connect", mark), 2); // boot loader, run mode
        EXPECT_EQ(reader_->reboots(), 2);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
        reader_.reset();
    }
}

TEST_F(GuestTest, HaltedInEndpointIsClearedAndDeliversWhatWasQueued)
{
    start();
    uint8_t marker = 0x60;
    for (uint8_t ep : {kEpDataIn, kEpDebugIn}) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(ep));
        const int halts = gadget().halts(ep);
        gadget().halt(ep);
        ASSERT_TRUE(gadget().wait_halts(ep, halts + 1, kGuestWait));
        // Queued while halted: it flows once the library clears the halt.
        if (ep == kEpDataIn) {
            expect_frame_from_reader(++marker);
            expect_frame_from_reader(++marker);
        } else {
            expect_debug_from_reader(++marker);
            expect_debug_from_reader(++marker);
        }
    }
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
    EXPECT_EQ(wcid_device_connect_state(), kPidRun);
}

TEST_F(GuestTest, StalledWriteFailsAndTheNextWriteGoesThrough)
{
    start();
    uint8_t byte = 0;
    for (uint8_t ep : {kEpDataOut, kEpDebugOut}) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(ep));
        const uint8_t first[3] = {++byte, 1, 1};
        const uint8_t second[3] = {++byte, 2, 2};
        auto write = [ep](const uint8_t *bytes) {
            return ep == kEpDataOut ? wcid_data_write(bytes, 3, 1) : wcid_debug_write(bytes, 3);
        };
        gadget().clear_out();
        const int halts = gadget().halts(ep);
        gadget().halt(ep);
        ASSERT_EQ(gadget().halts(ep), halts + 1);
        // The data writer gives the bytes that went out (none), the debug
        // writer the bytes never attempted (none); both say why.
        EXPECT_EQ(write(first), 0);
        EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
        EXPECT_EQ(write(second), ep == kEpDataOut ? 3 : 0);
        ASSERT_TRUE(gadget().wait_out_bytes(ep, 3, kGuestWait)) << "the next write never came";
        EXPECT_EQ(joined(gadget().out_packets(ep)), Bytes(second, second + 3))
            << "the stalled write reached the device, or the next one did not";
    }
    // The link is whole: a command is still answered.
    const uint8_t p[1] = {0x77};
    ASSERT_EQ(device_cmd_send(0x23, p, 1), 6);
    EXPECT_TRUE(current().wait_frames(1, kGuestWait));
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
}

TEST_F(GuestTest, StopReleasesTheInterface)
{
    start();
    const size_t mark = Log::get().mark();
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    EXPECT_TRUE(Log::get().wait_line("wcid_device_close", mark, kGuestWait));
    // Another program can claim the reader now, and talk to it.
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, vantrel_emu::kVid, kPidRun);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    Bytes frame = encode_frame(0x24, {5, 6});
    int done = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, kEpDataOut, frame.data(), static_cast<int>(frame.size()),
                                   &done, 2000),
              0);
    uint8_t in[64];
    int got = 0;
    EXPECT_EQ(libusb_bulk_transfer(h, kEpDataIn, in, sizeof in, &got, 5000), 0);
    EXPECT_EQ(Bytes(in, in + got), frame);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
}

int main(int argc, char **argv)
{
    Log::get().start();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    gadget().unplug();
    Log::get().stop();
    return rc;
}
