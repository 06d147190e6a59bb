// The boot reply buffer under concurrent use: the receive path stores each
// boot-loader reply from the thread handling USB events while the YMODEM
// sender takes replies on its own thread.  No reader is needed: the buffer's
// functions are called directly.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wcid/wcid.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Reply number `id`: 8 to 64 bytes, the number in the first four, and every
// byte a function of the number and its place, so that a copy mixing two
// replies shows.
Bytes reply(uint32_t id)
{
    Bytes b(8 + id % 57);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = i < 4 ? static_cast<uint8_t>(id >> (8 * i)) : static_cast<uint8_t>(id * 31 + i * 7);
    return b;
}

// The reply number a taken copy claims, or 0 when it is no whole reply.
uint32_t id_of(const uint8_t *bytes, size_t n)
{
    if (n < 4)
        return 0;
    uint32_t id = 0;
    for (size_t i = 0; i < 4; i++)
        id |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    Bytes expected = reply(id);
    return expected.size() == n && std::equal(expected.begin(), expected.end(), bytes) ? id : 0;
}

// The replies of one connection, as the receive path stores them.
wcid_connection conn;

void store(const Bytes &b)
{
    wcid_boot_reply_store(conn, b.data(), static_cast<int32_t>(b.size()));
}

class BootReply : public ::testing::Test
{
  protected:
    void SetUp() override { wcid_boot_reply_clear(conn); }
    void TearDown() override { wcid_boot_reply_clear(conn); }
};

TEST_F(BootReply, TakeCopiesAtLeastTheCountAndAtMostTheCapacity)
{
    struct Case {
        uint8_t count, capacity, taken;
    } cases[] = {{1, 1, 1}, {1, 2, 2}, {2, 2, 2},  {1, 64, 3}, {3, 3, 3},
                 {3, 0, 3}, {2, 1, 2}, {4, 64, 0}, {64, 64, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.count) << " " << int(c.capacity));
        store({0x06, 'C', 0x18});
        uint8_t out[64] = {};
        ASSERT_EQ(wcid_boot_reply_take(conn, out, c.count, c.capacity), c.taken);
        EXPECT_TRUE(std::equal(out, out + c.taken, Bytes{0x06, 'C', 0x18}.begin()));
        // Taken: gone.  Too short for the count: still there, whole.
        EXPECT_EQ(wcid_boot_reply_take(conn, out, 1, 64), c.taken ? 0 : 3);
    }
}

// Latest only, but a cancel (CAN CAN) that comes as two messages is kept
// whole: a CAN that comes while only CANs wait goes behind them.
TEST_F(BootReply, LatestReplyWinsButACancelInTwoMessagesIsKept)
{
    struct Case {
        const char *name;
        std::vector<Bytes> stores;
        Bytes taken; // with count 1 and room for 2
    } cases[] = {
        {"latest_wins", {{0x06}, {'C'}}, {'C'}},
        {"can_then_can", {{0x18}, {0x18}}, {0x18, 0x18}},
        {"can_then_ack", {{0x18}, {0x06}}, {0x06}},
        {"ack_can_then_can", {{0x06, 0x18}, {0x18}}, {0x18}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wcid_boot_reply_clear(conn);
        for (const Bytes &b : c.stores)
            store(b);
        uint8_t out[2] = {};
        const uint8_t n = wcid_boot_reply_take(conn, out, 1, 2);
        EXPECT_EQ(Bytes(out, out + n), c.taken);
    }
}

// Replies stored as fast as they come while another thread takes them: each
// copy is one whole stored reply, newer than the one taken before it, and
// clears in between change nothing of that.
TEST_F(BootReply, TakenRepliesAreNeverAMixOfTwo)
{
    constexpr uint32_t kStores = 300000;
    std::atomic<bool> done{false};
    std::thread storer([&] {
        for (uint32_t id = 1; id <= kStores; id++) {
            store(reply(id));
            if (id % 1000 == 0)
                wcid_boot_reply_clear(conn);
        }
        done = true;
    });
    uint32_t last = 0, taken = 0, mixed = 0, stale = 0;
    uint8_t out[64];
    for (;;) {
        bool finished = done;
        uint8_t n = wcid_boot_reply_take(conn, out, 1, sizeof out);
        if (n > 0) {
            uint32_t id = id_of(out, n);
            taken++;
            mixed += id == 0;
            stale += id != 0 && id <= last;
            last = std::max(last, id);
        } else if (finished) {
            break;
        }
    }
    storer.join();
    EXPECT_EQ(mixed, 0u) << "of " << taken << " taken";
    EXPECT_EQ(stale, 0u) << "of " << taken << " taken";
    EXPECT_GT(taken, 0u);
}

// Two replies in quick succession, the second while the first is likely
// being taken: the second is taken in the end, every time.  The bound only
// catches a reply that never comes.
TEST_F(BootReply, AReplyStoredWhileATakeRunsIsNotLost)
{
    constexpr uint32_t kPairs = 50000;
    constexpr auto kBound = std::chrono::seconds(2);
    std::atomic<uint32_t> latest{0};
    std::atomic<bool> stop{false};
    std::thread taker([&] {
        uint8_t out[64];
        while (!stop) {
            uint8_t n = wcid_boot_reply_take(conn, out, 1, sizeof out);
            if (n > 0)
                latest = std::max(latest.load(), id_of(out, n));
        }
    });
    uint32_t lost = 0;
    for (uint32_t pair = 1; pair <= kPairs && lost == 0; pair++) {
        uint32_t second = 2 * pair;
        store(reply(second - 1));
        store(reply(second));
        auto deadline = Clock::now() + kBound;
        while (latest < second && Clock::now() < deadline)
            std::this_thread::yield();
        if (latest < second)
            lost = second;
    }
    stop = true;
    taker.join();
    EXPECT_EQ(lost, 0u) << "reply " << lost << " was never taken";
}

} // namespace
