// The host's frame and debug callbacks run on a delivery thread of the
// library, never on the thread that handles the bus: a host may take its own
// locks in them, hand a frame to another thread and wait for it, or write to
// the reader from them, and a slow or blocked callback holds up neither the
// writers nor the bus.  The reader is then held back by the bus, and nothing
// is lost or reordered on the way.
#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDebugIn;
using vantrel_emu::Reader;

namespace
{

// Catches a deadlock between the host and the library.
constexpr ms kHang = 30000ms;
// Commands a host thread sends in the deadlock tests (about 10 ms each).
constexpr int kSends = 100;
// Frames every 2 ms while the host sends: many frames arrive during each
// send, yet the emulated bus's cost of a transfer (several socket round trips
// each) leaves the thread that handles its events time for the writes.
constexpr unsigned kStreamPacing = 500;

// What the host's lock and message loop below share: close() lets every
// waiter through, for good, so that a test that found a deadlock between
// the host and the library can unwind it.
class Closable
{
  public:
    void close()
    {
        std::lock_guard<std::mutex> l(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

  protected:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// The host's own lock, not reentrant.
class HostLock : public Closable
{
  public:
    // False when closed: the caller does not hold the lock.
    bool lock()
    {
        std::unique_lock<std::mutex> l(mutex_);
        cv_.wait(l, [this] { return !held_ || closed_; });
        held_ = !closed_;
        return held_;
    }
    void unlock()
    {
        std::lock_guard<std::mutex> l(mutex_);
        held_ = false;
        cv_.notify_all();
    }

  private:
    bool held_ = false;
};

struct Held {
    explicit Held(HostLock &l) : lock(l), owned(l.lock()) {}
    ~Held()
    {
        if (owned)
            lock.unlock();
    }
    HostLock &lock;
    bool owned;
};

// A host thread with a message loop, as a GUI thread has: another thread
// hands it a job and waits until it has run (a synchronous invoke).  The
// loop's thread runs the jobs between its own work, in serve().  Once
// closed, waiting and later invokes return false at once.
class HostLoop : public Closable
{
  public:
    // The calling thread becomes the loop's thread.
    void bind()
    {
        std::lock_guard<std::mutex> l(mutex_);
        owner_ = std::this_thread::get_id();
    }
    // Runs `job` on the loop's thread and waits for it; on that thread
    // itself, runs it at once.  False when the loop was closed first.
    bool invoke(std::function<void()> job)
    {
        std::unique_lock<std::mutex> l(mutex_);
        if (std::this_thread::get_id() == owner_) {
            l.unlock();
            job();
            return true;
        }
        auto posted = std::make_shared<Posted>();
        posted->job = std::move(job);
        jobs_.push_back(posted);
        cv_.wait(l, [&] { return posted->done || closed_; });
        return posted->done;
    }
    void serve()
    {
        std::unique_lock<std::mutex> l(mutex_);
        while (!jobs_.empty()) {
            auto posted = jobs_.front();
            jobs_.pop_front();
            l.unlock();
            posted->job();
            l.lock();
            posted->done = true;
            cv_.notify_all();
        }
    }

  private:
    struct Posted {
        std::function<void()> job;
        bool done = false;
    };
    std::deque<std::shared_ptr<Posted>> jobs_;
    std::thread::id owner_;
};

class CallbackTest : public LinkTest
{
  protected:
    // Starts the link and waits until it has the reader open.
    void connect(Device &dev)
    {
        start_link();
        wait_connected(dev, dev.pid());
    }
};

} // namespace

// A host thread sends commands holding the host's lock, which the frame
// callback takes too, while the reader streams frames and echoes every
// command.  With the callback on the thread that handles the bus, the
// sender's transfer could never complete while the callback waits for it.
TEST_F(CallbackTest, HostLockAroundSendsAndInTheFrameCallback)
{
    Reader reader(run_mode_reader()); // echoes every command back
    reader.device().set_pacing(kStreamPacing);
    HostLock host;
    std::atomic<int> in_callback{0};
    current().on_frame = [&](uint8_t, const Bytes &) {
        Held held(host);
        in_callback += held.owned;
    };
    connect(reader.device());
    StopLinkOnExit stop_first;
    Stream stream(reader.device(), encode_frame(0x35, {1, 2, 3}));
    auto sender = std::async(std::launch::async, [&] {
        int sent = 0;
        for (int i = 0; i < kSends; i++) {
            {
                Held held(host);
                const uint8_t b = static_cast<uint8_t>(i);
                sent += device_cmd_send(0x21, &b, 1) == 6;
            }
            // The lock is not fair: without a moment outside it, the sender
            // could take it back before the callback's thread wakes.
            std::this_thread::sleep_for(1ms);
        }
        return sent;
    });
    const bool finished = sender.wait_for(kHang) == std::future_status::ready;
    host.close(); // unwinds a deadlock
    EXPECT_TRUE(finished) << "the sender and the frame callback deadlocked on the host's lock";
    EXPECT_EQ(sender.get(), kSends);
    EXPECT_TRUE(reader.wait_host_frames(kSends, kWait));
    EXPECT_GT(in_callback, 0);
}

// The frame callback hands each frame to a host thread with a message loop
// and waits until that thread has taken it, while that thread spends most of
// its time inside device_cmd_send.
TEST_F(CallbackTest, FrameCallbackWaitsForAHostThreadThatIsSending)
{
    Reader reader(run_mode_reader());
    reader.device().set_pacing(kStreamPacing);
    HostLoop loop;
    std::atomic<int> handed{0};
    current().on_frame = [&](uint8_t, const Bytes &) { loop.invoke([&handed] { handed++; }); };
    connect(reader.device());
    StopLinkOnExit stop_first;
    Stream stream(reader.device(), encode_frame(0x35, {1, 2, 3}));
    auto host = std::async(std::launch::async, [&] {
        loop.bind();
        int sent = 0;
        for (int i = 0; i < kSends; i++) {
            const uint8_t b = static_cast<uint8_t>(i);
            sent += device_cmd_send(0x21, &b, 1) == 6;
            loop.serve();
        }
        return sent;
    });
    const bool finished = host.wait_for(kHang) == std::future_status::ready;
    loop.close(); // the loop has ended (and a deadlock is undone)
    EXPECT_TRUE(finished) << "the frame callback and the sending host thread deadlocked";
    EXPECT_EQ(host.get(), kSends);
    EXPECT_GT(handed, 0);
}

// The host answers from its callbacks: writes on both channels go out, and
// only a stop, which would wait for the callback's own thread, is refused.
TEST_F(CallbackTest, CallbacksWriteToTheReader)
{
    Reader::Options opt = run_mode_reader();
    opt.echo = false;
    Reader reader(opt);
    struct Results {
        std::atomic<int32_t> cmd{0}, data{0}, debug{0}, stop{0}, init{-2}, update{0};
    };
    Results from_frame, from_debug;
    Latch frame_done, debug_done;
    auto answer = [](Results &r, uint8_t n) {
        const uint8_t cmd[1] = {n};
        const uint8_t raw[3] = {0xD0, n, 0x01};
        const uint8_t debug[2] = {0xDB, n};
        r.cmd = device_cmd_send(0x32, cmd, 1);
        r.data = wcid_data_write(raw, 3, 1);
        r.debug = wcid_debug_write(debug, 2);
        r.stop = wcid_manage_thread_stop();
        // Only the callbacks are replaced (here by themselves); an update,
        // which blocks for seconds, is refused.
        r.init = wcid_manage_thread_init(frame_cb, debug_cb);
        r.update = fw_update_send("fw.bin", raw, 3);
    };
    current().on_frame = [&](uint8_t type, const Bytes &) {
        if (type != 0x31)
            return;
        answer(from_frame, 1);
        frame_done.open();
    };
    current().on_debug = [&](const Bytes &) {
        answer(from_debug, 2);
        debug_done.open();
    };
    connect(reader.device());
    StopLinkOnExit stop_first;

    reader.device().send_message(encode_frame(0x31, {}));
    ASSERT_TRUE(frame_done.wait(kWait));
    reader.device().send_debug({0x11});
    ASSERT_TRUE(debug_done.wait(kWait));
    for (const Results *r : {&from_frame, &from_debug}) {
        SCOPED_TRACE(r == &from_frame ? "frame callback" : "debug callback");
        EXPECT_EQ(r->cmd, 6);
        EXPECT_EQ(r->data, 3);
        EXPECT_EQ(r->debug, 0);
        EXPECT_EQ(r->stop, -1);
        EXPECT_EQ(r->init, 0);
        EXPECT_EQ(r->update, -1);
    }
    // What the reader got, in order: a command and raw bytes from each callback.
    ASSERT_TRUE(reader.wait_host_frames(4, kWait));
    std::vector<Bytes> messages;
    for (const auto &f : reader.frames())
        if (f.from_host)
            messages.push_back(f.raw);
    const std::vector<Bytes> expected = {
        encode_frame(0x32, {1}), {0xD0, 1, 0x01}, encode_frame(0x32, {2}), {0xD0, 2, 0x01}};
    EXPECT_EQ(messages, expected);
    ASSERT_TRUE(reader.device().wait_out_bytes(vantrel_emu::kEpDebugOut, 4, kWait));
    Bytes debug;
    for (const auto &u : reader.device().out_urbs(vantrel_emu::kEpDebugOut))
        debug.insert(debug.end(), u.data.begin(), u.data.end());
    EXPECT_EQ(debug, (Bytes{0xDB, 1, 0xDB, 2}));
}

// A frame callback that blocks until a host thread's command is on its way:
// the command must not wait for the callback.
TEST_F(CallbackTest, SlowCallbackDoesNotHoldUpWrites)
{
    Device dev;
    Latch entered, sent;
    std::atomic<bool> returned{false};
    current().on_frame = [&](uint8_t, const Bytes &) {
        entered.open();
        sent.wait(5000ms);
        returned = true;
    };
    connect(dev);
    StopLinkOnExit stop_first;
    dev.send_message(encode_frame(0x31, {1}));
    ASSERT_TRUE(entered.wait(kWait));
    const uint8_t b = 9;
    const int32_t rc = device_cmd_send(0x22, &b, 1);
    const bool callback_still_blocked = !returned;
    sent.open();
    EXPECT_EQ(rc, 6);
    EXPECT_TRUE(callback_still_blocked) << "the command waited for the frame callback";
    auto message = dev.wait_out_message(vantrel_emu::kEpDataOut, kWait);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, encode_frame(0x22, {9}));
}

// A burst on both channels, frames of 1 to 300 payload bytes (one to six
// packets), to a callback that now and then takes its time, while a host
// thread keeps writing: every frame and every debug packet arrives, each
// channel in its order, and no callback runs on a host thread.
TEST_F(CallbackTest, BurstArrivesWholeAndInOrder)
{
    Device dev;
    std::mutex threads_mutex;
    std::vector<std::thread::id> threads; // where each callback ran
    auto note_thread = [&] {
        std::lock_guard<std::mutex> lock(threads_mutex);
        threads.push_back(std::this_thread::get_id());
        return threads.size();
    };
    current().on_frame = [&](uint8_t, const Bytes &) {
        if (note_thread() % 10 == 0)
            std::this_thread::sleep_for(1ms);
    };
    current().on_debug = [&](const Bytes &) { note_thread(); };
    connect(dev);
    StopLinkOnExit stop_first;
    std::atomic<bool> writing{true};
    std::promise<std::thread::id> writer_id;
    std::thread writer([&] {
        writer_id.set_value(std::this_thread::get_id());
        const Bytes bytes(64, 0x77);
        while (writing)
            wcid_debug_write(bytes.data(), 64);
    });
    const std::thread::id host_threads[2] = {std::this_thread::get_id(),
                                             writer_id.get_future().get()};
    constexpr int kFrames = 500;
    std::vector<Received::Frame> frames;
    std::vector<Bytes> debug;
    for (int i = 0; i < kFrames; i++) {
        const uint8_t type = static_cast<uint8_t>(0x21 + i % 16);
        frames.push_back({type, pattern(1 + (i * 37) % 300, static_cast<uint8_t>(i))});
        dev.send_message(encode_frame(type, frames.back().payload));
        if (i % 2 == 0) {
            debug.push_back(pattern(1 + i % 64, static_cast<uint8_t>(i + 7)));
            dev.send_packet(kEpDebugIn, debug.back());
        }
    }
    const bool all_frames = current().wait_frames(frames.size(), 60000ms);
    const bool all_debug = current().wait_debug(debug.size(), kWait);
    writing = false;
    writer.join();
    ASSERT_TRUE(all_frames);
    ASSERT_TRUE(all_debug);
    auto got = current().frames_copy();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) {
        ASSERT_EQ(got[i].type, frames[i].type) << "frame " << i;
        ASSERT_EQ(got[i].payload, frames[i].payload) << "frame " << i;
    }
    EXPECT_EQ(current().debug_copy(), debug);
    std::lock_guard<std::mutex> lock(threads_mutex);
    const auto on_host = std::count_if(threads.begin(), threads.end(), [&](std::thread::id id) {
        return id == host_threads[0] || id == host_threads[1];
    });
    EXPECT_EQ(on_host, 0) << "of " << threads.size() << " callbacks ran on a host thread";
}

// What the link had taken off the bus when the stop came reaches the
// callbacks before the stop returns, however slow they are.
TEST_F(CallbackTest, StopDeliversWhatHadArrived)
{
    Device dev;
    current().on_frame = [](uint8_t, const Bytes &) { std::this_thread::sleep_for(2ms); };
    current().on_debug = [](const Bytes &) { std::this_thread::sleep_for(2ms); };
    connect(dev);
    constexpr int kFrames = 100, kDebug = 50;
    for (int i = 0; i < kFrames; i++)
        dev.send_message(encode_frame(0x21, {static_cast<uint8_t>(i)}));
    for (int i = 0; i < kDebug; i++)
        dev.send_packet(kEpDebugIn, {static_cast<uint8_t>(i)});
    ASSERT_TRUE(dev.wait_in_delivered(kEpDataIn, kWait));
    ASSERT_TRUE(dev.wait_in_delivered(kEpDebugIn, kWait));
    ASSERT_EQ(wcid_manage_thread_stop(), 0);
    auto frames = current().frames_copy();
    auto debug = current().debug_copy();
    ASSERT_EQ(frames.size(), size_t(kFrames));
    ASSERT_EQ(debug.size(), size_t(kDebug));
    for (int i = 0; i < kFrames; i++)
        EXPECT_EQ(frames[i].payload, Bytes{static_cast<uint8_t>(i)}) << "frame " << i;
    for (int i = 0; i < kDebug; i++)
        EXPECT_EQ(debug[i], Bytes{static_cast<uint8_t>(i)}) << "debug packet " << i;
}

// A blocked frame callback with more than a megabyte of frames behind it:
// the link stops taking packets off the bus (the reader keeps them) instead
// of dropping any, and stays alive meanwhile: a command still goes out.
// Once the callback returns, every frame arrives whole and in order.
TEST_F(CallbackTest, BlockedCallbackHoldsTheReaderBackByTheBus)
{
    Device dev;
    Latch entered, release;
    current().on_frame = [&](uint8_t, const Bytes &) {
        entered.open();
        release.wait(60000ms);
    };
    connect(dev);
    StopLinkOnExit stop_first;
    constexpr int kFrames = 40;
    constexpr size_t kPayload = 60000;
    for (int i = 0; i < kFrames; i++)
        dev.send_message(encode_frame(0x21, pattern(kPayload, static_cast<uint8_t>(i))));

    const bool blocked = entered.wait(30000ms);
    // The receive ring runs dry instead of going back on the bus.
    bool held_back = false;
    const auto end = std::chrono::steady_clock::now() + 30000ms;
    while (blocked && !held_back && std::chrono::steady_clock::now() < end) {
        held_back = dev.in_pending(kEpDataIn) < 100;
        std::this_thread::sleep_for(5ms);
    }
    const uint8_t b = 5;
    auto send = std::async(std::launch::async, [&b] { return device_cmd_send(0x22, &b, 1); });
    const bool sent_while_blocked = send.wait_for(5000ms) == std::future_status::ready;
    release.open();
    ASSERT_TRUE(blocked) << "no frame reached the callback";
    EXPECT_TRUE(held_back) << dev.in_pending(kEpDataIn) << " receive transfers still pending";
    EXPECT_TRUE(sent_while_blocked) << "the command waited for the blocked frame callback";
    EXPECT_EQ(send.get(), 6);

    ASSERT_TRUE(current().wait_frames(kFrames, 120000ms))
        << current().frames_copy().size() << " frames arrived";
    auto frames = current().frames_copy();
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; i++)
        EXPECT_TRUE(frames[i].payload == pattern(kPayload, static_cast<uint8_t>(i)))
            << "frame " << i << " of " << frames[i].payload.size() << " bytes";
}

// Empty frames and 1-byte debug packets behind a blocked frame callback: the
// hold counts what waits in items as well as in bytes, so the reader is held
// back by the bus once 8192 items wait, however small they are, instead of
// the queue growing with every packet.  Once the callback returns, every
// item arrives, in order.
TEST_F(CallbackTest, BlockedCallbackHoldsBackTinyItemsToo)
{
    Device dev;
    Latch entered, release;
    current().on_frame = [&](uint8_t, const Bytes &) {
        entered.open();
        release.wait(120000ms);
    };
    connect(dev);
    StopLinkOnExit stop_first;
    OpenOnExit unblock{release};
    constexpr int kEach = 6000; // 12000 items in all: more than the hold lets wait
    constexpr size_t kHoldItems = 8192;
    for (int i = 0; i < kEach; i++) {
        dev.send_message(encode_frame(static_cast<uint8_t>(0x41 + i % 64), {}));
        dev.send_packet(kEpDebugIn, {static_cast<uint8_t>(i)});
    }
    const bool blocked = entered.wait(30000ms);
    // Held back past the mark, while the reader still has packets to send.
    const uint64_t taken =
        blocked ? wait_held_back(dev, {kEpDataIn, kEpDebugIn}, kHoldItems, 60000ms) : 0;
    const int queued = dev.in_queued(kEpDataIn) + dev.in_queued(kEpDebugIn);
    release.open();
    ASSERT_TRUE(blocked) << "no frame reached the callback";
    EXPECT_NE(taken, 0u) << "the reader was not held back";
    EXPECT_GT(queued, 0);
    // What was already on the bus when the hold began (both rings) still
    // arrives.
    EXPECT_LE(taken, kHoldItems + 2 * 100 + 1);

    ASSERT_TRUE(current().wait_frames(kEach, 120000ms))
        << current().frames_copy().size() << " frames arrived";
    ASSERT_TRUE(current().wait_debug(kEach, 120000ms))
        << current().debug_copy().size() << " debug packets arrived";
    auto frames = current().frames_copy();
    auto debug = current().debug_copy();
    ASSERT_EQ(frames.size(), size_t(kEach));
    ASSERT_EQ(debug.size(), size_t(kEach));
    for (int i = 0; i < kEach; i++) {
        ASSERT_EQ(frames[i].type, 0x41 + i % 64) << "frame " << i;
        ASSERT_TRUE(frames[i].payload.empty()) << "frame " << i;
        ASSERT_EQ(debug[i], Bytes{static_cast<uint8_t>(i)}) << "debug packet " << i;
    }
}
