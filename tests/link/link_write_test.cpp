// The bulk writers: chunks, zero-length packets, timeouts, the write lock.
#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::kEpDataOut;
using vantrel_emu::kEpDebugOut;
using vantrel_emu::OutUrb;

namespace
{

Bytes filled(size_t n, uint8_t value)
{
    return Bytes(n, value);
}

std::vector<size_t> sizes(const std::vector<OutUrb> &urbs)
{
    std::vector<size_t> s;
    for (const auto &u : urbs)
        s.push_back(u.data.size());
    return s;
}

class WriteTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        start_link();
        wait_connected(dev_, vantrel_emu::kPidRun);
        dev_.clear_out();
    }
    Device dev_;
};

} // namespace

TEST_F(WriteTest, DataChannelChunksAndMessageEnd)
{
    struct Case {
        size_t length;
        uint8_t end_flag;
        std::vector<size_t> urbs;
    };
    const std::vector<Case> cases = {
        {600, 1, {512, 88}},      // not a multiple of 64: no zero-length packet
        {128, 1, {128, 0}},       // a multiple of 64: the message end follows
        {0, 1, {0}},              // nothing but the message end
        {128, 0, {128}},          // no end flag: the message goes on
        {1024, 1, {512, 512, 0}}, //
        {1029, 0, {512, 512, 5}}, // a YMODEM block as the boot loader gets it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        dev_.clear_out();
        Bytes data(c.length);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(wcid_data_write(data.data(), static_cast<uint16_t>(c.length), c.end_flag),
                  static_cast<int32_t>(c.length));
        auto urbs = dev_.out_urbs(kEpDataOut);
        EXPECT_EQ(sizes(urbs), c.urbs);
        Bytes joined;
        for (const auto &u : urbs)
            joined.insert(joined.end(), u.data.begin(), u.data.end());
        EXPECT_EQ(joined, data);
    }
    EXPECT_TRUE(dev_.out_urbs(kEpDebugOut).empty());
}

TEST_F(WriteTest, CommandFrames)
{
    EXPECT_EQ(device_cmd_send(0x40, nullptr, 0), 5);
    auto urbs = dev_.out_urbs(kEpDataOut);
    ASSERT_EQ(urbs.size(), 1u); // no zero-length packet after 5 bytes
    EXPECT_EQ(urbs[0].data, (Bytes{0x5A, 0x40, 0x00, 0x00, 0xA5}));

    dev_.clear_out();
    Bytes payload(59, 0x33);
    EXPECT_EQ(device_cmd_send(0x21, payload.data(), 59), 64);
    urbs = dev_.out_urbs(kEpDataOut);
    EXPECT_EQ(sizes(urbs), (std::vector<size_t>{64, 0}));
    EXPECT_EQ(urbs[0].data, vantrel_emu::encode_frame(0x21, payload));

    // The largest frame the 16-bit length field describes, and one more.
    dev_.clear_out();
    Bytes big(65530, 0x44);
    EXPECT_EQ(device_cmd_send(0x22, big.data(), 65530), 65535);
    auto msg = dev_.wait_out_message(kEpDataOut, kWait);
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, vantrel_emu::encode_frame(0x22, big));
    dev_.clear_out();
    Bytes bigger(65531, 0x44);
    EXPECT_EQ(device_cmd_send(0x22, bigger.data(), 65531), -1);
    EXPECT_EQ(device_cmd_send(0x22, nullptr, 3), -1);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(dev_.out_urbs(kEpDataOut).empty());
}

TEST_F(WriteTest, DebugWriteReportsBytesNeverAttempted)
{
    Bytes data = filled(1000, 0x55);
    // All sent.
    EXPECT_EQ(wcid_debug_write(data.data(), 1000), 0);
    EXPECT_EQ(sizes(dev_.out_urbs(kEpDebugOut)), (std::vector<size_t>{512, 488}));
    // The second chunk times out: both were attempted.
    dev_.clear_out();
    dev_.hold_out_nth(kEpDebugOut, 2);
    EXPECT_EQ(wcid_debug_write(data.data(), 1000), 0);
    // The first chunk times out: the second is never tried.
    dev_.clear_out();
    dev_.hold_next_out(kEpDebugOut);
    EXPECT_EQ(wcid_debug_write(data.data(), 1000), 488);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
    auto urbs = dev_.out_urbs(kEpDebugOut);
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_TRUE(urbs[0].held);
    // 128 bytes: never a zero-length packet on the debug channel.
    dev_.clear_out();
    EXPECT_EQ(wcid_debug_write(data.data(), 128), 0);
    EXPECT_EQ(sizes(dev_.out_urbs(kEpDebugOut)), (std::vector<size_t>{128}));
}

// A chunk that times out ends the write: the result is what went out before
// it, the reason WCID_ERR_IO; a command whose frame did not go out whole is
// not reported as sent.
TEST_F(WriteTest, DataWriteStopsAtATimedOutChunkAndSaysSo)
{
    Bytes data = filled(1500, 0x66);
    struct Case {
        int held; // the chunk that times out
        int32_t result;
        size_t urbs;
    } cases[] = {{1, 0, 1}, {2, 512, 2}, {3, 1024, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.held);
        dev_.clear_out();
        dev_.hold_out_nth(kEpDataOut, c.held);
        EXPECT_EQ(wcid_data_write(data.data(), 1500, 1), c.result);
        EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
        auto urbs = dev_.out_urbs(kEpDataOut);
        ASSERT_EQ(urbs.size(), c.urbs);
        EXPECT_TRUE(urbs.back().held);
    }
    // A 64-byte frame whose closing zero-length packet times out: every
    // byte went, but the reader never saw the message end.
    dev_.clear_out();
    dev_.hold_out_nth(kEpDataOut, 2);
    EXPECT_EQ(device_cmd_send(0x21, data.data(), 59), -1);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
    dev_.clear_out();
    dev_.hold_next_out(kEpDataOut);
    EXPECT_EQ(device_cmd_send(0x21, data.data(), 4), -1);
    // The link is still usable afterwards; success leaves the reason as it was.
    dev_.clear_out();
    EXPECT_EQ(device_cmd_send(0x21, nullptr, 0), 5);
    EXPECT_EQ(sizes(dev_.out_urbs(kEpDataOut)), (std::vector<size_t>{5}));
    EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
}

TEST_F(WriteTest, ConcurrentWritersNeverInterleaveChunks)
{
    // Each write is three chunks (512 + 512 + 76) of one thread's byte; the
    // bus must show them as runs of three, whatever the threads do.
    constexpr int kThreads = 8;
    constexpr int kWrites = 5;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            Bytes data = filled(1100, static_cast<uint8_t>(t + 1));
            for (int i = 0; i < kWrites; i++) {
                if (t % 2)
                    wcid_debug_write(data.data(), 1100);
                else
                    wcid_data_write(data.data(), 1100, 1);
            }
        });
    }
    for (auto &th : threads)
        th.join();
    auto urbs = dev_.out_urbs(0);
    ASSERT_EQ(urbs.size(), static_cast<size_t>(kThreads * kWrites * 3));
    for (size_t i = 0; i < urbs.size(); i += 3) {
        SCOPED_TRACE(i);
        const uint8_t who = urbs[i].data.at(0);
        const uint8_t ep = (who - 1) % 2 ? kEpDebugOut : kEpDataOut;
        EXPECT_EQ(sizes({urbs[i], urbs[i + 1], urbs[i + 2]}), (std::vector<size_t>{512, 512, 76}));
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(urbs[i + k].endpoint, ep);
            EXPECT_EQ(urbs[i + k].data, filled(urbs[i + k].data.size(), who));
        }
    }
}

TEST_F(WriteTest, WritesAnswerWhileReceiving)
{
    // A command and its answer make a full exchange while debug bytes flow.
    dev_.set_pacing(500);
    for (int i = 0; i < 50; i++)
        dev_.send_debug(filled(64, static_cast<uint8_t>(i)));
    uint8_t p[2] = {1, 2};
    ASSERT_EQ(device_cmd_send(0x21, p, 2), 7);
    auto msg = dev_.wait_out_message(kEpDataOut, kWait);
    ASSERT_TRUE(msg);
    dev_.send_message(*msg); // echo
    ASSERT_TRUE(current().wait_frames(1, kWait));
    EXPECT_EQ(current().frames_copy()[0].payload, (Bytes{1, 2}));
    EXPECT_TRUE(current().wait_debug(50, 10000ms));
}

TEST_F(WriteTest, EveryTransferIsTenMillisecondsAfterTheLastOnTheBus)
{
    // The pause after a data chunk keeps the next transfer away from it,
    // whether that is the next chunk of the same write, its message end, or
    // the first chunk of the next write on either channel.  (A message end
    // carries no data and is followed by no pause.)
    const Bytes block = filled(1029, 0x11);
    const Bytes frame_payload = filled(59, 0x22); // a 64-byte frame: ends with a zero-length packet
    const uint8_t debug[5] = {1, 2, 3, 4, 5};
    for (int round = 0; round < 3; round++) {
        wcid_data_write(block.data(), static_cast<uint16_t>(block.size()), 0);
        wcid_debug_write(debug, sizeof debug);
        device_cmd_send(0x21, frame_payload.data(), static_cast<uint32_t>(frame_payload.size()));
        device_cmd_send(0x22, debug, 4);
    }
    auto urbs = dev_.out_urbs();
    ASSERT_EQ(urbs.size(), 3u * (3 + 1 + 2 + 1));
    size_t last_chunk = 0;
    for (size_t i = 1; i < urbs.size(); i++) {
        auto gap = std::chrono::duration<double, std::milli>(urbs[i].time - urbs[last_chunk].time);
        EXPECT_GE(gap.count(), 9.5) << "transfer " << i << " of " << urbs.size();
        if (!urbs[i].data.empty())
            last_chunk = i;
    }
}
