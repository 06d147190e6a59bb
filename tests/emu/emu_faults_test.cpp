// Bus faults of the emulated reader (transaction errors of a bad cable, halted
// endpoints), seen through plain libusb calls.
#include "host_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace vantrel_emu;
using namespace host_side;

namespace
{

// Injects transaction errors and endpoint halts into an emulated device and checks how libusb
// reports them and what becomes of the data. The tests share the Connected fixture, which opens
// the device before the body runs; one group repeats for each error kind, the other goes through
// halts, queues and unplugging. Packets that a failing IN URB had already taken must return to the
// head of the queue, and the data of a failed OUT URB must never count as received. Errors and
// stalls have separate counters, so the tests check both to tell the two kinds of fault apart.
int read_packet(Host &host, std::uint8_t ep, Bytes &data, unsigned timeout_ms = 1000)
{
    std::uint8_t buf[64];
    int n = 0;
    const int r = libusb_bulk_transfer(host.h, ep, buf, sizeof buf, &n, timeout_ms);
    data.assign(buf, buf + n);
    return r;
}

// One status per logged URB in the order of the log: 0 for one the device received, otherwise a
// negative errno.
std::vector<int> out_statuses(const Device &dev, std::uint8_t ep)
{
    std::vector<int> s;
    for (const auto &u : dev.out_urbs(ep))
        s.push_back(u.status);
    return s;
}

// A device with a host that has it open and claimed.
struct Connected : testing::Test {
    // Declared before host, so it is destroyed after it.
    Device dev;
    Host host;
    // A failed ASSERT here keeps the test body from running, so the tests can rely on an open
    // handle.
    void SetUp() override { ASSERT_TRUE(host.open(kPidRun)); }
};

// What each transaction error looks like to libusb.
struct ErrorCase {
    // Also the suffix of the test's name, where gtest allows no spaces.
    const char *name;
    UrbError error;
    int err;       // the URB's status is -err
    int status;    // libusb_transfer_status of an asynchronous transfer
    int sync_code; // what libusb_bulk_transfer returns
};

// The first five kinds look the same to libusb; only the errno in the device's log tells them
// apart. Babble and Shutdown have codes of their own.
const ErrorCase kErrors[] = {
    {"Protocol", UrbError::Protocol, EPROTO, LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
    {"Crc", UrbError::Crc, EILSEQ, LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
    {"Timeout", UrbError::Timeout, ETIME, LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
    {"Overrun", UrbError::Overrun, ECOMM, LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
    {"Underrun", UrbError::Underrun, ENOSR, LIBUSB_TRANSFER_ERROR, LIBUSB_ERROR_IO},
    {"Babble", UrbError::Babble, EOVERFLOW, LIBUSB_TRANSFER_OVERFLOW, LIBUSB_ERROR_OVERFLOW},
    {"Shutdown", UrbError::Shutdown, ESHUTDOWN, LIBUSB_TRANSFER_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE},
};

// Gives each error kind a device and host of its own, with the row of the table from GetParam.
struct EmuUrbError : Connected, testing::WithParamInterface<ErrorCase> {
};

TEST_P(EmuUrbError, InUrbsFailPendingFirstThenLaterOnes)
{
    const ErrorCase &c = GetParam();
    InRing ring;
    ring.submit(host.h, kEpDataIn, 3);
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 3, 2s));
    // Five errors for three pending URBs: three are used up at once and two stay armed for later
    // ones.
    dev.fail_next_urbs(kEpDataIn, c.error, 5);
    EXPECT_EQ(dev.in_pending(kEpDataIn), 0); // the pending ones failed at once
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    // Two of the next three fail as they are submitted; the third waits for data.
    ring.submit(host.h, kEpDataIn, 3);
    // 3 + 2 failures. The sixth transfer found no error armed and stays pending.
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.done.size() == 5; }));
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 1, 1s));
    dev.send_packet(kEpDataIn, Bytes{1, 2, 3});
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));

    std::vector<int> want(5, c.status);
    want.push_back(LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(ring.statuses(), want);
    for (std::size_t i = 0; i < 5; ++i) {
        // The index runs on across both submit calls, so completions keep their order over the
        // whole test.
        EXPECT_EQ(ring.done[i].index, static_cast<int>(i));
        EXPECT_TRUE(ring.done[i].data.empty()) << i;
    }
    EXPECT_EQ(ring.done.back().data, (Bytes{1, 2, 3}));
    EXPECT_EQ(dev.urb_errors(kEpDataIn), 5);
    EXPECT_EQ(dev.urb_errors(kEpDebugIn), 0);
    EXPECT_EQ(dev.urb_stalls(kEpDataIn), 0);
    ring.finish(host.ctx);
}

TEST_P(EmuUrbError, FailedOutUrbsNeverReachTheDevice)
{
    const ErrorCase &c = GetParam();
    // Atomic because the listener may run on a thread other than the test's.
    std::atomic<int> heard{0};
    dev.set_out_listener([&](const OutUrb &) { heard++; });
    dev.fail_next_urbs(kEpDebugOut, c.error, 2);
    // 100 bytes are two packets, but the error is charged to the URB as a whole.
    EXPECT_EQ(host.write(kEpDebugOut, pattern(100)), c.sync_code);
    EXPECT_EQ(host.write(kEpDebugOut, Bytes{1}), c.sync_code);
    EXPECT_EQ(host.write(kEpDebugOut, Bytes{2, 3}), 2);

    EXPECT_EQ(out_statuses(dev, kEpDebugOut), (std::vector<int>{-c.err, -c.err, 0}));
    const auto urbs = dev.out_urbs(kEpDebugOut);
    EXPECT_EQ(urbs[0].data, pattern(100)); // logged as the host sent it
    EXPECT_FALSE(urbs[0].received());
    EXPECT_TRUE(urbs[2].received());
    // The first message to come out is the third write: the failed ones left no bytes in front of
    // it.
    const auto m = dev.wait_out_message(kEpDebugOut, 1s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Bytes{2, 3}));
    // Only 2 bytes were received, as the 100 + 1 failed ones do not count, so waiting for a third
    // runs out.
    EXPECT_FALSE(dev.wait_out_bytes(kEpDebugOut, 3, 50ms));
    EXPECT_EQ(heard.load(), 1);
    EXPECT_EQ(dev.urb_errors(kEpDebugOut), 2);
    EXPECT_EQ(dev.urb_errors(kEpDataOut), 0);
}

// Runs both tests above once for each row of kErrors, named after the row.
INSTANTIATE_TEST_SUITE_P(Kinds, EmuUrbError, testing::ValuesIn(kErrors),
                         [](const testing::TestParamInfo<ErrorCase> &i) { return i.param.name; });

// With a 512-byte IN URB on 0x81 that has taken two full packets (kFirst,
// kSecond) and waits for more: a fault must give them back to the device.
struct EmuFaults : Connected {
    const Bytes kFirst = pattern(64, 1), kSecond = pattern(64, 2);
    void partly_filled_urb(InRing &ring)
    {
        // Two full packets make 128 bytes, which neither fill the 512 nor end with a short packet,
        // so the URB stays pending.
        ring.submit(host.h, kEpDataIn, 1, 512);
        ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 1, 2s));
        dev.send_packet(kEpDataIn, kFirst);
        dev.send_packet(kEpDataIn, kSecond);
        ASSERT_TRUE(dev.wait_in_delivered(kEpDataIn, 1s));
        // Packets count as delivered once a URB has taken them, even though the host has seen
        // nothing yet.
        ASSERT_EQ(dev.in_packets_delivered(kEpDataIn), 2u);
    }
    // Both packets, then tail.
    Bytes after_both(const Bytes &tail) const
    {
        Bytes b = kFirst;
        b.insert(b.end(), kSecond.begin(), kSecond.end());
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    }
};

TEST_F(EmuFaults, ErrorsLoseNoQueuedPacket)
{
    InRing big;
    // An ASSERT in the helper returns from the helper only; this wrapper makes its failure end the
    // test.
    ASSERT_NO_FATAL_FAILURE(partly_filled_urb(big));

    // One error for the pending URB and two for the reads below.
    dev.fail_next_urbs(kEpDataIn, UrbError::Protocol, 3);
    ASSERT_TRUE(pump(host.ctx, [&] { return big.outstanding == 0; }));
    EXPECT_EQ(big.statuses(), std::vector<int>{LIBUSB_TRANSFER_ERROR});
    EXPECT_TRUE(big.done[0].data.empty());
    // The two packets went back to the head of the queue, the rest follows.
    EXPECT_EQ(dev.in_queued(kEpDataIn), 2);
    // Giving the packets back also takes them off the delivered count.
    EXPECT_EQ(dev.in_packets_delivered(kEpDataIn), 0u);
    const Bytes tail = pattern(3 * 64 + 10, 3);
    dev.send_message(tail);
    Bytes data;
    EXPECT_EQ(read_packet(host, kEpDataIn, data), LIBUSB_ERROR_IO);
    EXPECT_EQ(read_packet(host, kEpDataIn, data), LIBUSB_ERROR_IO);
    Bytes m;
    // Reads up to the first short packet: 2 * 64 returned bytes and then the 202 of tail, in one
    // message.
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, after_both(tail));
    EXPECT_EQ(dev.urb_errors(kEpDataIn), 3);
    // The 2 packets that were given back and the 4 of tail (64 + 64 + 64 + 10), each counted once.
    EXPECT_EQ(dev.in_packets_delivered(kEpDataIn), 6u);
    big.finish(host.ctx);
}

TEST_F(EmuFaults, ArmedErrorsKeepTheirOrderAndEveryUrbFailsUntilStopped)
{
    dev.fail_next_urbs(kEpDebugIn, UrbError::Babble);
    dev.fail_next_urbs(kEpDebugIn, UrbError::Crc, 2);
    // Queued before any URB exists, so the data is there while the first three fail, and the
    // fourth must get it.
    dev.send_debug(Bytes{7});
    InRing ring;
    ring.submit(host.h, kEpDebugIn, 4);
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    EXPECT_EQ(ring.statuses(),
              (std::vector<int>{LIBUSB_TRANSFER_OVERFLOW, LIBUSB_TRANSFER_ERROR,
                                LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_COMPLETED}));
    EXPECT_EQ(ring.done[3].data, Bytes{7});

    dev.fail_every_urb(kEpDebugIn, UrbError::Timeout);
    dev.send_debug(Bytes{8});
    // More URBs than errors were ever armed by number, to show that this mode does not run out.
    ring.submit(host.h, kEpDebugIn, 10);
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    const auto statuses = ring.statuses();
    // Skips the four completions of the first submit.
    EXPECT_EQ(std::vector<int>(statuses.begin() + 4, statuses.end()),
              std::vector<int>(10, LIBUSB_TRANSFER_ERROR));
    // A failing URB takes no packet, so {8} still waits.
    EXPECT_EQ(dev.in_queued(kEpDebugIn), 1);
    // Stopping drops what was armed meanwhile too.
    dev.fail_next_urbs(kEpDebugIn, UrbError::Babble);
    dev.stop_urb_errors(kEpDebugIn);
    ring.submit(host.h, kEpDebugIn, 1);
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    EXPECT_EQ(ring.done.back().status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(ring.done.back().data, Bytes{8});
    // 3 armed by number and 10 from the permanent error; the Babble that was dropped never hit a
    // URB.
    EXPECT_EQ(dev.urb_errors(kEpDebugIn), 13);
    ring.finish(host.ctx);
    // An endpoint the device lacks and a count of zero are both refused.
    EXPECT_THROW(dev.fail_next_urbs(0x83, UrbError::Crc), std::invalid_argument);
    EXPECT_THROW(dev.fail_next_urbs(kEpDataIn, UrbError::Crc, 0), std::invalid_argument);
}

TEST_F(EmuFaults, HaltStallsEveryInUrbUntilCleared)
{
    InRing ring;
    ASSERT_NO_FATAL_FAILURE(partly_filled_urb(ring));
    ring.submit(host.h, kEpDataIn, 2);
    // The partly filled URB and two empty ones.
    ASSERT_TRUE(dev.wait_in_pending(kEpDataIn, 3, 2s));

    dev.halt(kEpDataIn);
    EXPECT_TRUE(dev.halted(kEpDataIn));
    EXPECT_FALSE(dev.halted(kEpDataOut));
    EXPECT_EQ(dev.in_pending(kEpDataIn), 0);
    const Bytes tail = pattern(2 * 64 + 5, 3);
    dev.send_message(tail);
    ring.submit(host.h, kEpDataIn, 20);
    ASSERT_TRUE(pump(host.ctx, [&] { return ring.outstanding == 0; }));
    // The halt ended the 3 pending URBs, and the 20 submitted afterwards stalled as well.
    EXPECT_EQ(ring.statuses(), std::vector<int>(23, LIBUSB_TRANSFER_STALL));
    for (const auto &d : ring.done)
        EXPECT_TRUE(d.data.empty());
    Bytes data;
    EXPECT_EQ(read_packet(host, kEpDataIn, data), LIBUSB_ERROR_PIPE);
    // 23 from the ring and 1 from read_packet.
    EXPECT_EQ(dev.urb_stalls(kEpDataIn), 24);
    EXPECT_EQ(dev.urb_errors(kEpDataIn), 0);
    EXPECT_EQ(dev.in_packets_delivered(kEpDataIn), 0u);
    // The 2 packets that were given back and the 3 of tail (64 + 64 + 5).
    EXPECT_EQ(dev.in_queued(kEpDataIn), 5);
    // The other IN endpoint is not affected.
    dev.send_debug(Bytes{9});
    EXPECT_EQ(read_packet(host, kEpDebugIn, data), 0);
    EXPECT_EQ(data, Bytes{9});

    // Still 0: the stalls alone cause no clear, the host has to ask for it.
    EXPECT_EQ(dev.clear_halt_requests(kEpDataIn), 0);
    ASSERT_EQ(libusb_clear_halt(host.h, kEpDataIn), 0);
    EXPECT_FALSE(dev.halted(kEpDataIn));
    EXPECT_EQ(dev.clear_halt_requests(kEpDataIn), 1);
    Bytes m;
    ASSERT_TRUE(host.read_message(m));
    EXPECT_EQ(m, after_both(tail));
    ring.finish(host.ctx);
}

TEST_F(EmuFaults, HaltedOutEndpointFailsWritesUntilCleared)
{
    std::atomic<int> heard{0};
    dev.set_out_listener([&](const OutUrb &) { heard++; });
    // A write the device holds (NAKs) when the halt comes ends with the STALL.
    dev.hold_next_out(kEpDataOut);
    int held_result = 0;
    // The write blocks until the halt ends it, hence the thread. Its 10 s timeout is long enough
    // that the result comes from the stall and not from the timeout.
    std::thread writer([&] { held_result = host.write(kEpDataOut, Bytes{1, 2}, 10000); });
    // A held URB is logged on arrival, so this wait makes sure the halt finds it there.
    ASSERT_TRUE(dev.wait_out_count(kEpDataOut, 1, 2s));
    dev.halt(kEpDataOut);
    // held_result is a plain int and may be read only after the join.
    writer.join();
    EXPECT_EQ(held_result, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(dev.out_held(), 0);

    EXPECT_EQ(host.write(kEpDataOut, pattern(100)), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(host.write(kEpDataOut, Bytes{}), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(host.write(kEpDebugOut, Bytes{9}), 1); // the other endpoint works
    EXPECT_TRUE(dev.halted(kEpDataOut));
    ASSERT_EQ(libusb_clear_halt(host.h, kEpDataOut), 0);
    EXPECT_EQ(host.write(kEpDataOut, Bytes{3, 4, 5}), 3);

    EXPECT_EQ(out_statuses(dev, kEpDataOut), (std::vector<int>{-EPIPE, -EPIPE, -EPIPE, 0}));
    // The stall ended the hold and cleared the flag, unlike a cancel by the host, which leaves it
    // set.
    EXPECT_FALSE(dev.out_urbs(kEpDataOut)[0].held);
    const auto m = dev.wait_out_message(kEpDataOut, 1s);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (Bytes{3, 4, 5}));
    // The stalled writes added nothing to the 3 bytes received.
    EXPECT_FALSE(dev.wait_out_bytes(kEpDataOut, 4, 50ms));
    EXPECT_EQ(heard.load(), 2); // {9} and {3, 4, 5}
    EXPECT_EQ(dev.urb_stalls(kEpDataOut), 3);
    EXPECT_EQ(dev.clear_halt_requests(kEpDataOut), 1);
}

TEST_F(EmuFaults, EndpointThatHaltsAgainAfterEachClear)
{
    dev.set_halt_after_clear(kEpDebugIn, true);
    EXPECT_FALSE(dev.halted(kEpDebugIn)); // the mode alone does not halt
    dev.halt(kEpDebugIn);
    dev.send_debug(Bytes{5});
    Bytes data;
    for (int i = 0; i < 3; ++i) {
        // The clear itself succeeds each time, although the endpoint is halted again by the time
        // it returns.
        EXPECT_EQ(libusb_clear_halt(host.h, kEpDebugIn), 0);
        EXPECT_TRUE(dev.halted(kEpDebugIn));
        EXPECT_EQ(read_packet(host, kEpDebugIn, data), LIBUSB_ERROR_PIPE) << i;
    }
    EXPECT_EQ(dev.clear_halt_requests(kEpDebugIn), 3);
    dev.set_halt_after_clear(kEpDebugIn, false);
    // Leaving the mode does not lift the present halt; that takes one more clear.
    EXPECT_TRUE(dev.halted(kEpDebugIn));
    ASSERT_EQ(libusb_clear_halt(host.h, kEpDebugIn), 0);
    EXPECT_FALSE(dev.halted(kEpDebugIn));
    EXPECT_EQ(read_packet(host, kEpDebugIn, data), 0);
    // The packet was queued before the three failed reads and outlasted them.
    EXPECT_EQ(data, Bytes{5});
    // A clear for an endpoint that is not halted is counted and harmless; one
    // for an endpoint the device lacks is refused.
    EXPECT_EQ(libusb_clear_halt(host.h, kEpDataOut), 0);
    EXPECT_EQ(dev.clear_halt_requests(kEpDataOut), 1);
    EXPECT_EQ(libusb_clear_halt(host.h, 0x83), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(EmuFaults, UnplugWhileHaltedIsAnUnplug)
{
    InRing debug;
    debug.submit(host.h, kEpDebugIn, 5);
    ASSERT_TRUE(dev.wait_in_pending(kEpDebugIn, 5, 2s));
    dev.halt(kEpDataIn);
    dev.halt(kEpDataOut);
    // Queued behind the halt and never read, so that the replug below can show it is gone.
    dev.send_message(Bytes{1});
    dev.unplug();
    ASSERT_TRUE(pump(host.ctx, [&] { return debug.outstanding == 0; }));
    // The transfers of the endpoint that is not halted end with the unplug's status.
    EXPECT_EQ(debug.statuses(), std::vector<int>(5, LIBUSB_TRANSFER_NO_DEVICE));
    Bytes data;
    EXPECT_EQ(host.write(kEpDataOut, Bytes{1}), LIBUSB_ERROR_NO_DEVICE);
    // On the halted endpoint too, the missing device takes precedence over the stall.
    EXPECT_EQ(read_packet(host, kEpDataIn, data), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(libusb_clear_halt(host.h, kEpDataIn), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(dev.urb_stalls(kEpDataIn), 0);
    ASSERT_TRUE(pump(host.ctx, [&] { return !host.listed(kPidRun); }));
    debug.finish(host.ctx);
    host.close();

    // The device comes back with no endpoint halted and nothing queued.
    dev.plug();
    ASSERT_TRUE(host.open(kPidRun));
    EXPECT_FALSE(dev.halted(kEpDataIn));
    EXPECT_FALSE(dev.halted(kEpDataOut));
    EXPECT_EQ(host.write(kEpDataOut, Bytes{1}), 1);
    dev.send_message(Bytes{2});
    Bytes m;
    ASSERT_TRUE(host.read_message(m));
    // The message left from before the unplug would have arrived first.
    EXPECT_EQ(m, Bytes{2});
}

// Errors and halts injected from another thread while a paced stream flows
// into a host ring that resubmits and clears halts as a reading host does:
// the stream arrives whole and in order.
TEST_F(EmuFaults, StreamSurvivesFaultsInjectedMeanwhile)
{
    // One fault in ten is a halt: 10 halts and 90 errors.
    constexpr int kPackets = 400, kFaults = 100, kHalts = kFaults / 10;
    Bytes stream;
    for (int i = 0; i < kPackets; ++i) {
        Bytes p = pattern(64, static_cast<unsigned>(i));
        // The packet's number, low byte first, makes each packet unique: number 300 starts with
        // 0x2C, 0x01. A lost, repeated or swapped packet then shows in the comparison.
        p[0] = static_cast<std::uint8_t>(i);
        p[1] = static_cast<std::uint8_t>(i >> 8);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    // 1 ms between packets, so the stream takes at least about 400 ms, while 100 faults 2 ms apart
    // need about 200 ms and fall within it.
    dev.set_pacing(1000);
    InRing ring;
    ring.resubmit = true;
    // Without a clear after each stall the first halt would end the stream.
    ring.clear_on_stall = true;
    // 128-byte URBs: a fault often hits one that holds a packet already.
    ring.submit(host.h, kEpDataIn, 4, 128);
    dev.send_message(stream); // ends with a zero-length packet
    std::atomic<bool> injected{false};
    bool errors_seen = false, stalls_seen = false, clears_seen = false;
    std::thread injector([&] {
        for (int i = 0; i < kFaults; ++i) {
            if (i % 10 == 9)
                dev.halt(kEpDataIn);
            else
                dev.fail_next_urbs(kEpDataIn, UrbError::Protocol);
            std::this_thread::sleep_for(2ms);
        }
        // Counted on umockdev's thread while the host's ring runs.
        errors_seen = dev.wait_urb_errors(kEpDataIn, kFaults - kHalts, 10s);
        stalls_seen = dev.wait_urb_stalls(kEpDataIn, kHalts, 10s);
        clears_seen = dev.wait_clear_halt_requests(kEpDataIn, kHalts, 10s);
        // Set last, so that the pump below cannot finish before the three waits are over.
        injected = true;
    });
    Bytes got;
    std::size_t seen = 0;
    const bool all = pump(
        host.ctx,
        [&] {
            // seen persists between calls, so each completion is examined once, in order, however
            // often pump asks.
            for (; seen < ring.done.size(); ++seen) {
                const auto &d = ring.done[seen];
                if (d.status == LIBUSB_TRANSFER_COMPLETED)
                    got.insert(got.end(), d.data.begin(), d.data.end());
            }
            // Every fault has hit the ring and the last halt is cleared.
            return injected && got.size() == stream.size() && !dev.halted(kEpDataIn);
        },
        20s);
    // The three result flags are plain bools written by the injector, so they are read only after
    // the join.
    injector.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(got, stream);
    EXPECT_TRUE(errors_seen && stalls_seen && clears_seen);
    // Halts are not counted as errors. The number of stalls is only printed, since one halt can
    // stall several of the ring's URBs.
    EXPECT_EQ(dev.urb_errors(kEpDataIn), kFaults - kHalts);
    std::printf("stream: %d errors, %d stalls, %d clear-halt requests over %zu completions\n",
                dev.urb_errors(kEpDataIn), dev.urb_stalls(kEpDataIn),
                dev.clear_halt_requests(kEpDataIn), ring.done.size());
    ring.finish(host.ctx);
}

} // namespace
