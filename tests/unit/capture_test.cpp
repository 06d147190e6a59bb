// The capture file without a bus: records in, pcapng out, read back.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "vantrel.h"

namespace
{

// An unset or empty TMPDIR falls back to /tmp. The process id at the end keeps test programs that
// run at the same time off each other's files.
std::string temp_path(const char *name)
{
    const char *dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Uses EXPECT, so a file that does not parse or is cut short marks the test failed, but the caller
// still gets whatever was filled in and goes on with its own checks.
capture_file parse(const std::vector<uint8_t> &bytes)
{
    capture_file f;
    std::string error;
    EXPECT_TRUE(capture_parse(bytes, f, error)) << error;
    EXPECT_FALSE(f.truncated);
    return f;
}

// Event packets that cannot be read are left out without a failure here; the callers' checks on
// count, order and totals have to notice them.
std::vector<capture_event_view> events_of(const capture_file &f)
{
    std::vector<capture_event_view> out;
    for (const auto &p : f.packets) {
        capture_event_view e;
        if (p.interface == CAPTURE_IF_EVENTS && capture_read_event(p.data, e))
            out.push_back(e);
    }
    return out;
}

TEST(Capture, RecordsComeBackInOrderWithTheirFields)
{
    const std::string path = temp_path("capture_records");
    // A file that was there, readable by all, becomes the owner's only.
    {
        // The temporary stream is closed at the end of this statement, so the old content is on
        // disk before the capture opens the path.
        std::ofstream(path) << "old";
    }
    // Sets the mode whatever the umask, so that the 0600 found after the capture can only come
    // from capture_start tightening an existing file.
    chmod(path.c_str(), 0644);
    ASSERT_EQ(capture_start(path.c_str(), 1 << 20, 0x2331), WCID_OK);
    // The refused start must leave the first capture running: the records below still go into it,
    // and the start event read back carries its 0x2331.
    EXPECT_EQ(capture_start(path.c_str(), 1 << 20, 0x2331), WCID_ERR_ARGUMENT); // one at a time
    // Only the first 64 of the 70 bytes are recorded as USB data. The frame event below takes its
    // three payload bytes, 1, 2, 3, from offset 4.
    const uint8_t packet[70] = {0x5A, 0x21, 0x41, 0x00, 1, 2, 3};
    capture_usb in;
    in.id = 77;
    in.type = 'C';
    in.endpoint = 0x81;
    in.bus = 3;
    in.device = 9;
    in.status = CAPTURE_ST_STALL;
    in.length = 64;
    in.data = packet;
    in.data_length = 64;
    capture_record_usb(in);
    const uint8_t setup[8] = {0x02, 0x01, 0, 0, 0x81, 0, 0, 0};
    // Sets just the transfer kind, status and setup bytes and leaves the other fields at their
    // defaults, so this record carries no data of its own.
    capture_usb control;
    control.xfer = CAPTURE_XFER_CONTROL;
    control.status = CAPTURE_ST_PENDING;
    control.setup = setup;
    capture_record_usb(control);
    capture_record_event(CAPTURE_EV_FRAME, 0, 0x21, 3, packet + 4, 3);
    capture_record_log("wcid_device_connect\n");
    EXPECT_TRUE(capture_stop());
    // The first stop ended the capture, so a second one has nothing to stop and says so.
    EXPECT_FALSE(capture_stop());

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const capture_file f = parse(read_file(path));
    EXPECT_EQ(f.application.rfind("vantrel ", 0), 0u) << f.application;
    ASSERT_EQ(f.linktypes, (std::vector<uint32_t>{220, 147}));
    uint64_t last_ts = 0;
    for (const auto &p : f.packets) {
        // Equal times are allowed, since two records can fall within the same microsecond; going
        // backwards is not.
        EXPECT_GE(p.ts_us, last_ts);
        last_ts = p.ts_us;
    }
    std::vector<capture_usb_view> usb;
    for (const auto &p : f.packets) {
        capture_usb_view v;
        if (p.interface == CAPTURE_IF_USB && capture_read_usbmon(p.data, v))
            usb.push_back(v);
    }
    ASSERT_EQ(usb.size(), 2u);
    EXPECT_EQ(usb[0].type, 'C');
    EXPECT_EQ(usb[0].endpoint, 0x81);
    EXPECT_EQ(usb[0].bus, 3);
    EXPECT_EQ(usb[0].device, 9);
    EXPECT_EQ(usb[0].status, CAPTURE_ST_STALL);
    EXPECT_EQ(usb[0].data, std::vector<uint8_t>(packet, packet + 64));
    EXPECT_EQ(usb[1].xfer, CAPTURE_XFER_CONTROL);
    EXPECT_EQ(std::vector<uint8_t>(usb[1].setup, usb[1].setup + 8),
              std::vector<uint8_t>(setup, setup + 8));
    const auto ev = events_of(f);
    // Two of the five were recorded by this test. Starting the capture adds version and start at
    // the front, and stopping it adds end.
    ASSERT_EQ(ev.size(), 5u); // version, start, frame, log, end
    EXPECT_EQ(ev[0].kind, CAPTURE_EV_VERSION);
    EXPECT_EQ(ev[0].a,
              VANTREL_VERSION_MAJOR << 16 | VANTREL_VERSION_MINOR << 8 | VANTREL_VERSION_PATCH);
    EXPECT_EQ(ev[1].kind, CAPTURE_EV_START);
    EXPECT_EQ(ev[1].a, 0x2331);
    EXPECT_EQ(ev[2].kind, CAPTURE_EV_FRAME);
    EXPECT_EQ(ev[2].a, 0x21);
    EXPECT_EQ(ev[2].bytes, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ev[3].kind, CAPTURE_EV_LOG);
    // The line was recorded with a newline at its end and comes back without it.
    EXPECT_EQ(std::string(ev[3].bytes.begin(), ev[3].bytes.end()), "wcid_device_connect");
    EXPECT_EQ(ev[4].kind, CAPTURE_EV_END);
    EXPECT_EQ(ev[4].step, CAPTURE_END_STOPPED);
    EXPECT_EQ(f.dropped, 0u);
    std::remove(path.c_str());
}

TEST(Capture, RefusesWhatItCannotWrite)
{
    // A null or empty path is an argument error, while a path that cannot be opened is an I/O
    // error. None of the three may leave a capture running.
    EXPECT_EQ(capture_start(nullptr, 1 << 20, -1), WCID_ERR_ARGUMENT);
    EXPECT_EQ(capture_start("", 1 << 20, -1), WCID_ERR_ARGUMENT);
    EXPECT_EQ(capture_start("/nonexistent-folder/x.pcapng", 1 << 20, -1), WCID_ERR_IO);
    EXPECT_FALSE(capture_running());
}

TEST(Capture, SizeBoundEndsAValidFile)
{
    const std::string path = temp_path("capture_bound");
    // Far below what is offered: 500 records of 64 data bytes are 32000 bytes before any framing,
    // so the bound is reached whatever the overhead.
    const uint64_t bound = 8192;
    ASSERT_EQ(capture_start(path.c_str(), bound, -1), WCID_OK);
    const uint8_t data[64] = {};
    capture_usb r;
    r.type = 'C';
    r.endpoint = 0x82;
    r.length = 64;
    r.data = data;
    r.data_length = 64;
    for (int i = 0; i < 500; i++)
        capture_record_usb(r);
    // The writer ends the capture by itself once the bound is reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(capture_running());
    capture_record_usb(r); // not taken any more
    // Still true although the capture ended by itself: the stop that follows such an end reports
    // the file as good.
    EXPECT_TRUE(capture_stop());
    const auto bytes = read_file(path);
    // The end event has to fit within the bound too, so the writer must keep room for it rather
    // than stop at the last record that fits.
    EXPECT_LE(bytes.size(), bound);
    const capture_file f = parse(bytes);
    const auto ev = events_of(f);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, CAPTURE_EV_END);
    EXPECT_EQ(ev.back().step, CAPTURE_END_SIZE);
    // A new capture may start after one that ended at its bound.
    ASSERT_EQ(capture_start(path.c_str(), bound, -1), WCID_OK);
    EXPECT_TRUE(capture_stop());
    std::remove(path.c_str());
}

// A file that takes nothing (a pipe nobody reads yet) fills the queue: the
// bus side never waits, and what did not fit is counted in the file.
TEST(Capture, AFullQueueDropsAndCounts)
{
    const std::string path = temp_path("capture_fifo");
    // mkfifo fails on a path that exists, so a leftover from an earlier run goes first.
    std::remove(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::vector<uint8_t> got;
    int reader_fd = -1;
    // Opening a pipe for reading blocks until someone opens it for writing. It therefore waits in
    // its own thread while capture_start opens the other end, and reader_fd may be read only after
    // the join.
    std::thread opener([&] { reader_fd = open(path.c_str(), O_RDONLY); });
    ASSERT_EQ(capture_start(path.c_str(), 1ull << 30, -1), WCID_OK);
    opener.join();
    ASSERT_GE(reader_fd, 0);
    std::vector<uint8_t> payload(60000, 0xAB);
    // About twice as many payloads as the queue's byte limit holds, and 200 more, so that records
    // must be dropped even after the writer has moved some into the pipe's own buffer.
    const int records = 2 * static_cast<int>(CAPTURE_QUEUE_BYTES / payload.size()) + 200;
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < records; i++)
        capture_record_event(CAPTURE_EV_DEBUG, 0, 0, 60000, payload.data(), 60000);
    // A generous bound that only a producer waiting for the disk would miss.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    // Has to run before capture_stop: the writer is stuck on a full pipe and can finish only when
    // someone reads. The loop ends when read returns 0, once the write end is closed.
    std::thread drain([&] {
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(reader_fd, buf, sizeof buf)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    EXPECT_TRUE(capture_stop());
    drain.join();
    close(reader_fd);
    const capture_file f = parse(got);
    const auto ev = events_of(f);
    int debug = 0;
    int64_t dropped = 0;
    for (const auto &e : ev) {
        debug += e.kind == CAPTURE_EV_DEBUG;
        // Drops may be reported in several events, each with its own count, so they are summed.
        if (e.kind == CAPTURE_EV_DROPPED)
            dropped += e.a;
    }
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().kind, CAPTURE_EV_END);
    EXPECT_GT(dropped, 0);
    // The end event repeats the total of the separate drop events, and the parser's own count must
    // agree with both.
    EXPECT_EQ(ev.back().a, dropped);
    EXPECT_EQ(f.dropped, static_cast<uint64_t>(dropped));
    // No record may vanish: each is either in the file as a debug event or counted as dropped.
    EXPECT_EQ(debug + dropped, records);
    std::remove(path.c_str());
}

TEST(Capture, UpdateBlocksAreClassified)
{
    // Sizes are 3 leading bytes, a field of 128 or 1024, and 2 CRC bytes: 133 and 1029. The CRC
    // bytes stay zero even where the field is not, so the classification cannot depend on them.
    std::vector<uint8_t> header(133, 0), closing(133, 0), data(1029, 0), bad(1029, 0);
    header[0] = 0x01, header[1] = 0, header[2] = 0xFF, header[3] = 'f';
    // Differs from the header only in byte 3: a zero where the name would begin makes it the
    // closing block.
    closing[0] = 0x01, closing[1] = 0, closing[2] = 0xFF;
    // Number and complement add up to 255: 7 + 0xF8 = 255. The bad block has 0xF7, which gives
    // 254, and so is not taken for a data block.
    data[0] = 0x02, data[1] = 7, data[2] = 0xF8;
    bad[0] = 0x02, bad[1] = 7, bad[2] = 0xF7;
    const uint8_t eot = 0x04, can[2] = {0x18, 0x18};
    struct {
        const uint8_t *bytes;
        int32_t count;
        uint8_t step;
        int32_t block;
    } cases[] = {
        {header.data(), 133, CAPTURE_UP_HEADER, 0},
        {closing.data(), 133, CAPTURE_UP_CLOSE, 0},
        {data.data(), 1029, CAPTURE_UP_BLOCK, 7},
        {bad.data(), 1029, CAPTURE_UP_OTHER, 0},
        {data.data(), 1028, CAPTURE_UP_OTHER, 0},
        {&eot, 1, CAPTURE_UP_EOT, 0},
        {can, 2, CAPTURE_UP_CAN, 0},
        {nullptr, 0, CAPTURE_UP_OTHER, 0},
    };
    // The case with 1028 bytes uses the valid data block one byte short, so its length alone turns
    // it into "other". A null pointer with count 0 must be accepted as well.
    for (const auto &c : cases) {
        const capture_block_kind k = capture_classify_block(c.bytes, c.count);
        EXPECT_EQ(k.step, c.step) << c.count;
        EXPECT_EQ(k.block, c.block) << c.count;
    }
}

TEST(Capture, SizeBoundFromTheEnvironmentText)
{
    // K, M and G multiply by powers of 1024, in either case as "64m" shows: 512K is 524288. A
    // wrong suffix, a sign, a suffix without digits or a number beyond 64 bits gives the default,
    // not an error or a clipped value.
    const std::pair<const char *, uint64_t> cases[] = {
        {nullptr, CAPTURE_DEFAULT_MAX},
        {"", CAPTURE_DEFAULT_MAX},
        {"100000", 100000},
        {"512K", 512 * 1024},
        {"64m", 64ull << 20},
        {"2G", 2ull << 30},
        {"12X", CAPTURE_DEFAULT_MAX},
        {"-5", CAPTURE_DEFAULT_MAX},
        {"M", CAPTURE_DEFAULT_MAX},
        {"99999999999999999999", CAPTURE_DEFAULT_MAX},
    };
    for (const auto &[text, bound] : cases)
        EXPECT_EQ(capture_max_from(text), bound) << (text ? text : "(null)");
}

} // namespace
