// A capture of a whole session on the emulated reader, read by tshark with
// the dissector and replayed into the library by the emulated reader.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "link_fixture.h"
#include "vantrel_replay.h"

namespace link_test
{
namespace
{

using vantrel_emu::Reader;
using vantrel_emu::Replay;

// What the host's callbacks saw, in order, as text.
struct Seen {
    // The library's callbacks add events while the test's own thread polls them, so add, copy and,
    // through copy, count take this lock.
    std::mutex mutex;
    // One line per callback, its kind first: "frame 21 3 656d75", "debug 4 70696e67", "link 9009
    // 0". The waits match these by prefix and the first test splits them at blanks, so a change of
    // the format must reach both.
    std::vector<std::string> events;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    // Counts the events that begin with `prefix`; rfind from position 0 cannot match further in.
    // It walks a copy, so a callback is not held up while the strings are compared.
    size_t count(const std::string &prefix)
    {
        size_t n = 0;
        for (const auto &e : copy())
            n += e.rfind(prefix, 0) == 0;
        return n;
    }
};
// The frame and debug callbacks carry no user pointer, so they reach the running test's record
// through this. It must be set before a callback can run, as none of them checks it for null.
Seen *seen = nullptr;

std::string hex(const uint8_t *p, int32_t n)
{
    std::string s;
    char two[4];
    for (int32_t i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

// Command in hex, length in decimal, then the payload in hex: the answer 'e' 'm' 'u' to command
// 0x21 becomes "frame 21 3 656d75".
void on_frame(uint8_t cmd, uint8_t *p, int32_t n)
{
    char head[32];
    std::snprintf(head, sizeof head, "frame %02x %d ", cmd, n);
    seen->add(head + hex(p, n));
}

void on_debug(uint8_t *p, int32_t n)
{
    seen->add("debug " + std::to_string(n) + " " + hex(p, n));
}

// The state is written in decimal, so the product id 0x2331 reads "link 9009" and a lost reader
// "link -1".
void on_link(int32_t state, int32_t reason, void *)
{
    seen->add("link " + std::to_string(state) + " " + std::to_string(reason));
}

// Runs a program with its standard output read back.  Not through a shell,
// and without this test's preloads (the sanitizer's, the emulated bus's),
// which a program not built with them does not survive.
std::string run(const std::vector<std::string> &args)
{
    // The pointers lead into the strings of `args`, which outlive the spawn; both this list and
    // the environment must end with a null pointer.
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "UMOCKDEV_DIR=", 13) != 0)
            env.push_back(*e);
    }
    env.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int err = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the loop below: while it is open, read
    // would never report the end of the output.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // The output is read to its end before the wait: a child blocked on a full pipe would never
    // exit. When the spawn failed there is no child to wait for, and -1 stays.
    int status = -1;
    if (err == 0)
        waitpid(child, &status, 0);
    // A failed program is recorded without stopping the test, and what it printed so far is still
    // returned.
    EXPECT_TRUE(err == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << args[0] << " " << args[args.size() - 1] << ": " << text;
    return text;
}

// Splits text into lines and lines at '|'. getline yields no cell after a closing separator, so
// one is added: "2|" becomes {"2", ""}, and a caller can index a last field that tshark left
// empty. An empty line gives a row without cells.
std::vector<std::vector<std::string>> rows(const std::string &text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::string cell;
        std::istringstream cells(line);
        while (std::getline(cells, cell, '|'))
            row.push_back(cell);
        if (!line.empty() && line.back() == '|')
            row.push_back("");
        out.push_back(row);
    }
    return out;
}

// tshark's view: the fields of every record the dissector took.
std::string tshark_fields(const std::string &file, const std::string &filter,
                          const std::vector<std::string> &fields)
{
    // One line per record that passes the filter, its fields separated by '|' as rows() expects.
    // With occurrence=f a field that appears several times in a record gives its first value, so
    // the number of columns stays fixed.
    std::vector<std::string> args = {
        "tshark",      "-X",          std::string("lua_script:") + VANTREL_DISSECTOR,
        "-r",          file,          "-Y",
        filter,        "-T",          "fields",
        "-E",          "separator=|", "-E",
        "occurrence=f"};
    for (const auto &f : fields) {
        args.push_back("-e");
        args.push_back(f);
    }
    return run(args);
}

const Bytes kLong = pattern(300, 7);
const Bytes kDebug = {'p', 'i', 'n', 'g'};
// 3000 bytes make three data blocks: 1024, 1024 and 952, the last padded to 1024 because it is
// over 128. The block numbers checked in the first test follow from this size.
const Bytes kImage = random_image(3000, 24);

// What the session does on the device's side: the emulated reader's firmware,
// or nothing where a replay plays the device.
struct DeviceSide {
    // One of the two pointers must be set: device() takes the replay's whenever there is no
    // reader.
    Reader *reader = nullptr; // null: a replay
    Replay *replay = nullptr;
    vantrel_emu::Device &device() { return reader ? reader->device() : replay->device(); }
};

// Runs one scripted host session against either the emulated reader or a replay of its capture,
// and records what the callbacks saw, so that the two runs can be compared line by line.
class CaptureSession : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        // Set before the link callback is registered, since on_link uses it at once.
        seen = &seen_;
        ASSERT_EQ(wcid_link_callback_set(on_link, nullptr), 0);
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        wcid_link_callback_set(nullptr, nullptr);
        // Cleared last, once the link callback is gone, because a callback arriving later would go
        // through a null pointer.
        seen = nullptr;
    }

    // The count runs from the last clearing of the events, not from the call: a step that expects
    // another frame 21 must ask for one more than the steps before it.
    bool wait_seen(const std::string &prefix, size_t n)
    {
        return wait_until([&] { return seen_.count(prefix) >= n; }, kWait);
    }

    // The session; the device side answers as the reader's firmware would.
    void session(DeviceSide side, uint8_t first_cmd = 0x21)
    {
        ASSERT_EQ(wcid_manage_thread_init(on_frame, on_debug), 0);
        wait_connected(side.device(), 0x2331);
        first_devnum_ = side.device().devnum();
        const uint8_t one = 1;
        // The result counts the whole frame: five bytes around the payload, so 6 with one payload
        // byte and 5 with none.
        ASSERT_EQ(device_cmd_send(first_cmd, &one, 1), 6);
        // Leaves with the manager still running; the caller has to stop it.
        if (first_cmd != 0x21)
            return; // a host that departs
        ASSERT_TRUE(wait_seen("frame 21", 1));
        ASSERT_EQ(device_cmd_send(0x30, nullptr, 0), 5);
        ASSERT_TRUE(wait_seen("frame 30", 1));
        // Debug bytes, echoed by the reader once it has them.
        ASSERT_EQ(wcid_debug_write(kDebug.data(), 4), 0);
        // The emulated reader does not echo by itself here, so the test takes the bytes and sends
        // them back. In a replay the echo comes from the capture, as do the halt and the replug
        // below.
        if (side.reader) {
            auto urb = side.device().wait_out_urb(vantrel_emu::kEpDebugOut, kWait);
            ASSERT_TRUE(urb);
            side.device().send_debug(urb->data);
        }
        ASSERT_TRUE(wait_seen("debug", 1));
        // A halted data endpoint: the library clears it and goes on.
        if (side.reader)
            side.device().halt(vantrel_emu::kEpDataIn);
        ASSERT_TRUE(side.device().wait_clear_halt_requests(vantrel_emu::kEpDataIn, 1, kWait));
        // The next command waits until the library is reading the endpoint again after the halt.
        ASSERT_TRUE(side.device().wait_in_pending(vantrel_emu::kEpDataIn, 100, kWait));
        ASSERT_EQ(device_cmd_send(0x21, &one, 1), 6);
        ASSERT_TRUE(wait_seen("frame 21", 2));
        // Unplugged and plugged in again.
        if (side.reader)
            replug(side.device(), 0x2331);
        ASSERT_TRUE(wait_seen("link -1", 1));
        // The first connection already gave one such event, so the second is the one that shows
        // the reader came back.
        ASSERT_TRUE(wait_seen("link 9009", 2)); // 0x2331
        wait_connected(side.device(), 0x2331);
        // A firmware update through the boot loader and back.
        ASSERT_EQ(update("fw.bin", kImage), 0);
        ASSERT_TRUE(wait_until([] { return wcid_device_connect_state() == 0x2331; }, kConnect));
        wait_connected(side.device(), 0x2331);
        ASSERT_EQ(device_cmd_send(0x21, &one, 1), 6);
        ASSERT_TRUE(wait_seen("frame 21", 3));
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }

    std::unique_ptr<Reader> make_reader()
    {
        Reader::Options opt = run_mode_reader();
        // After the update the reader returns to run mode, which the end of session() waits for.
        opt.boot.reboot_after = true;
        auto reader = std::make_unique<Reader>(opt);
        reader->set_answer(0x21, vantrel_emu::Answer::frame(0x21, {'e', 'm', 'u'}));
        reader->set_answer(0x30, vantrel_emu::Answer::frame(0x30, kLong));
        return reader;
    }

    // The process id keeps test processes that run at the same time from writing to one file; an
    // empty TMPDIR counts as unset.
    std::string path(const char *name)
    {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." +
               std::to_string(getpid()) + ".pcapng";
    }

    Seen seen_;
    // Taken at the first connection, before the replug, to be compared with the first USB record
    // of the capture.
    int first_devnum_ = 0;
};

TEST_F(CaptureSession, TsharkSeesWhatTheHostSawAndAReplayGivesItAgain)
{
    const std::string file = path("session");
    ASSERT_EQ(wcid_capture_start(file.c_str()), 0);
    {
        // The reader lives in this block alone, so its device is gone before a replay brings up
        // its own.
        auto reader = make_reader();
        session(DeviceSide{reader.get(), nullptr});
        ASSERT_EQ(wcid_capture_stop(), 0);
        ASSERT_TRUE(reader->boot_report().complete);
    }
    const std::vector<std::string> original = seen_.copy();

    // Frames: as delivered (interface 1) and as they came on the bus (0).
    std::vector<std::string> host_frames, host_links, host_debug;
    // Reduces the events to what tshark prints: "frame 21 3 656d75" becomes "0x21 3", a link event
    // its state, a debug event its length.
    for (const auto &e : original) {
        std::istringstream in(e);
        std::string kind, a, b;
        in >> kind >> a >> b;
        if (kind == "frame")
            host_frames.push_back("0x" + a + " " + b);
        else if (kind == "link")
            host_links.push_back(a);
        else if (kind == "debug")
            host_debug.push_back(a);
    }
    std::vector<std::string> delivered, from_reader;
    for (const auto &r :
         rows(tshark_fields(file, "vantrel.frame.cmd",
                            {"vantrel.frame.dir", "vantrel.frame.cmd", "vantrel.frame.len"}))) {
        ASSERT_EQ(r.size(), 3u);
        (r[0] == "delivered"     ? delivered
         : r[0] == "from reader" ? from_reader
                                 : host_frames)
            .push_back(r[1] + " " + r[2]);
    }
    // Frames of other directions were appended to host_frames behind those of the callbacks, so
    // the comparison takes just the leading part; the count below fixes how long that part is.
    EXPECT_EQ(delivered, std::vector<std::string>(host_frames.begin(),
                                                  host_frames.begin() + delivered.size()));
    EXPECT_EQ(delivered.size(), 4u); // 0x21, 0x30 (300 bytes), 0x21, 0x21
    EXPECT_EQ(from_reader, delivered);
    std::vector<std::string> links;
    for (const auto &r : rows(tshark_fields(file, "vantrel.link.state", {"vantrel.link.state"})))
        links.push_back(r[0]);
    EXPECT_EQ(links, host_links);
    std::vector<std::string> debug;
    for (const auto &r :
         rows(tshark_fields(file, "vantrel.debug.dir == \"delivered\"", {"vantrel.debug.len"})))
        debug.push_back(r[0]);
    EXPECT_EQ(debug, host_debug);
    // YMODEM: the header, blocks 1, 2, 3 of the image and the closing header.
    std::string blocks;
    for (const auto &r : rows(tshark_fields(file, "vantrel.ymodem.block && frame.interface_id == 0",
                                            {"vantrel.ymodem.block"})))
        blocks += r[0] + " ";
    // A block sent again would show its number again, so this also holds the transfer to one
    // without repeats.
    EXPECT_EQ(blocks, "0 1 2 3 0 ");
    const std::string steps = tshark_fields(file, "vantrel.update.step", {"vantrel.update.step"});
    EXPECT_NE(steps.find("1\n2\n"), std::string::npos) << steps; // begin, restart
    EXPECT_NE(steps.find("11\n"), std::string::npos) << steps;   // result
    // Where the reader was, as libusb numbers it.
    const auto where = rows(tshark_fields(file, "usb", {"usb.bus_id", "usb.device_address"}));
    ASSERT_FALSE(where.empty());
    EXPECT_EQ(where[0], (std::vector<std::string>{"250", std::to_string(first_devnum_)}));
    // The halt: stalled transfers and the clear-halt request.
    EXPECT_NE(tshark_fields(file, "usb.urb_status == -32", {"frame.number"}), "");
    // Request 1 is CLEAR_FEATURE, and the status -32 above is Linux's -EPIPE, which a stalled
    // endpoint gives.
    EXPECT_NE(tshark_fields(file, "usb.setup.bRequest == 1", {"frame.number"}), "");

    // The same host on the replayed capture sees it all again, in order.
    seen_.events.clear();
    {
        Replay replay(file);
        replay.start();
        session(DeviceSide{nullptr, &replay});
        EXPECT_TRUE(replay.wait_done(kWait));
        EXPECT_TRUE(replay.departures().empty()) << replay.departures().front();
        EXPECT_EQ(replay.outs_matched(), replay.outs_expected());
    }
    // Compares whole lines, so payloads, link reasons and order must agree, not just the counts.
    EXPECT_EQ(seen_.copy(), original);

    // A host that sends another command departs, and is told where.
    seen_.events.clear();
    {
        Replay replay(file, 2000ms);
        replay.start();
        session(DeviceSide{nullptr, &replay}, 0x22);
        ASSERT_TRUE(replay.wait_done(kWait));
        ASSERT_EQ(replay.departures().size(), 1u);
        // The departure quotes the frame the host sent: command 22 with the payload byte 01.
        EXPECT_NE(replay.departures()[0].find("5a22010001a5"), std::string::npos)
            << replay.departures()[0];
        EXPECT_EQ(replay.outs_matched(), 0u);
        // session() returned early for command 0x22, so the manager is stopped here, while the
        // replay still exists.
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
    // A failed ASSERT in this body returns before this line, so the capture then stays on disk.
    std::remove(file.c_str());
}

// A capture begun while the reader was open replays with the reader attached.
TEST_F(CaptureSession, ACaptureBegunWhileOpenReplays)
{
    const std::string file = path("open");
    const uint8_t one = 1;
    {
        auto reader = make_reader();
        ASSERT_EQ(wcid_manage_thread_init(on_frame, on_debug), 0);
        wait_connected(reader->device(), 0x2331);
        // Started after the connection, so the capture has no plugging in to show; the replay must
        // offer the reader from its start.
        ASSERT_EQ(wcid_capture_start(file.c_str()), 0);
        ASSERT_EQ(device_cmd_send(0x21, &one, 1), 6);
        ASSERT_TRUE(wait_seen("frame 21", 1));
        // Stopped before the capture, so that what the stop does on the link is still within it.
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
        ASSERT_EQ(wcid_capture_stop(), 0);
    }
    const auto original = seen_.copy();
    seen_.events.clear();
    {
        Replay replay(file);
        EXPECT_EQ(replay.first_pid(), 0x2331);
        replay.start();
        ASSERT_EQ(wcid_manage_thread_init(on_frame, on_debug), 0);
        wait_connected(replay.device(), 0x2331);
        ASSERT_EQ(device_cmd_send(0x21, &one, 1), 6);
        ASSERT_TRUE(wait_seen("frame 21", 1));
        ASSERT_TRUE(replay.wait_done(kWait));
        EXPECT_TRUE(replay.departures().empty());
        EXPECT_EQ(replay.outs_matched(), 1u);
        ASSERT_EQ(wcid_manage_thread_stop(), 0);
    }
    // The first run's events include the connection made before the capture began; the replay has
    // to produce that one too.
    EXPECT_EQ(seen_.copy(), original);
    std::remove(file.c_str());
}

TEST_F(CaptureSession, ACaptureThatReachesItsBoundStaysValid)
{
    const std::string file = path("bound");
    setenv("VANTREL_CAPTURE_MAX", "16K", 1);
    ASSERT_EQ(wcid_capture_start(file.c_str()), 0);
    // The bound is in the environment just around the start, so later captures in this process do
    // not inherit it.
    unsetenv("VANTREL_CAPTURE_MAX");
    auto reader = make_reader();
    ASSERT_EQ(wcid_manage_thread_init(on_frame, on_debug), 0);
    wait_connected(reader->device(), 0x2331);
    reader->set_answer(0x31, vantrel_emu::Answer::frame(0x31, pattern(4000, 3)));
    // Ten answers of 4000 bytes carry 40000, well over the bound of 16384. Waiting for each shows
    // that the host goes on receiving frames after the capture is full.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(device_cmd_send(0x31, nullptr, 0), 5);
        ASSERT_TRUE(wait_seen("frame 31", static_cast<size_t>(i + 1)));
    }
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    ASSERT_EQ(wcid_capture_stop(), 0);
    FILE *f = std::fopen(file.c_str(), "rb");
    ASSERT_TRUE(f);
    std::fseek(f, 0, SEEK_END);
    EXPECT_LE(std::ftell(f), 16 * 1024);
    std::fclose(f);
    // tshark reads it to its end, which says why it ended and what was dropped.
    const auto end =
        rows(tshark_fields(file, "vantrel.end", {"vantrel.end", "vantrel.dropped.total"}));
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0][0], "2"); // the size bound
    // rows() keeps an empty last cell, so a missing total fails this check instead of reading past
    // the row.
    EXPECT_NE(end[0][1], "");
    std::remove(file.c_str());
}

} // namespace
} // namespace link_test
