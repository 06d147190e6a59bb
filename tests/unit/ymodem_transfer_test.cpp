// The YMODEM transfer state machine against a scripted in-memory boot loader.
//
// The loader model keeps only its latest reply, the way the USB link does:
// each reply is one message, a new message replaces one not yet taken, and a
// receive of k bytes takes that message (emptying it) when it has at least k
// bytes, copying as much of it as the sender's buffer holds.  Otherwise the wait times out: the
// hook returns -1 at once and the wait is added to a simulated clock, so no test sleeps.
#include "ymodem/ymodem.h"
#include "ym_test_session.h"

#include <ostream>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

enum class Kind { header, data, eot, closing, other };

Kind kind_of(const Bytes &m)
{
    if (m.size() == 1 && m[0] == YM_EOT) {
        return Kind::eot;
    }
    bool block = (m.size() == 133 && m[0] == YM_SOH) || (m.size() == 1029 && m[0] == YM_STX);
    if (!block) {
        return Kind::other;
    }
    if (m[1] != 0) {
        return Kind::data;
    }
    bool empty = std::all_of(m.begin() + 3, m.end() - 2, [](uint8_t b) { return b == 0; });
    return empty ? Kind::closing : Kind::header;
}

struct Recv {
    int32_t count;
    int32_t timeout_ms;
    bool operator==(const Recv &o) const { return count == o.count && timeout_ms == o.timeout_ms; }
};

struct Loader;
// A script sees every message the sender writes, before the loader's own
// handling, together with how many of that kind arrived so far (1 for the
// first).  It returns true when it has dealt with the message itself.
using Script = std::function<bool(Loader &, const Bytes &, Kind, int)>;

struct Loader {
    // The link: the latest reply message, if any.
    Bytes slot;
    bool has_reply = false;
    // What the sender did.
    std::vector<Bytes> sent;
    std::vector<Kind> kinds;
    std::vector<Recv> recvs;
    std::map<Kind, int> seen;
    int timeouts = 0;
    uint64_t clock_ms = 0;
    // The receiving side.
    enum Phase { await_header, await_data, await_eot, await_close, done } phase = await_header;
    std::string name;
    long declared = -1;
    Bytes file;
    uint8_t expected = 1;
    std::vector<Script> scripts;
    // While the header has not come, an idle receiver repeats its 'C'.
    Bytes idle_reply{YM_C};

    void post(Bytes m)
    {
        slot = std::move(m);
        has_reply = true;
    }

    void on_send(const Bytes &m)
    {
        sent.push_back(m);
        Kind kind = kind_of(m);
        if (kind != Kind::eot && kind != Kind::other && m[1] == 0 && phase == await_data &&
            expected == 0) {
            kind = Kind::data; // the block number has wrapped
        }
        kinds.push_back(kind);
        int n = ++seen[kind];
        for (Script &s : scripts) {
            if (s(*this, m, kind, n)) {
                return;
            }
        }
        respond(m, kind);
    }

    int32_t on_recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
    {
        recvs.push_back({count, timeout_ms});
        if (sent.size() > 5000) {
            // The sender runs away: stop answering so its retries run out.
            if (sent.size() == 5001) {
                ADD_FAILURE() << "sender did not stop";
            }
            return -1;
        }
        if (!has_reply && phase == await_header && !idle_reply.empty()) {
            post(idle_reply); // arrives during this wait
        }
        if (!has_reply || slot.size() < static_cast<size_t>(count)) {
            ++timeouts;
            clock_ms += static_cast<uint64_t>(timeout_ms);
            return -1;
        }
        size_t n = std::max(static_cast<size_t>(count),
                            std::min(slot.size(), static_cast<size_t>(capacity)));
        std::memcpy(buffer, slot.data(), n);
        slot.clear();
        has_reply = false;
        return static_cast<int32_t>(n);
    }

    // A well-behaved boot loader.
    void respond(const Bytes &m, Kind kind)
    {
        if (kind == Kind::eot) {
            if (phase == await_eot || phase == await_close) {
                phase = await_close;
                post({YM_ACK, YM_C});
            }
            return;
        }
        if (kind == Kind::other) {
            return;
        }
        size_t field = m.size() - 5;
        if (m[2] != static_cast<uint8_t>(255 - m[1]) ||
            ym_crc16(m.data() + 3, static_cast<int32_t>(field)) !=
                ((m[3 + field] << 8) | m[4 + field])) {
            post({YM_NAK});
            return;
        }
        const uint8_t *data = m.data() + 3;
        if (kind == Kind::header &&
            (phase == await_header || (phase == await_data && expected == 1))) {
            name = reinterpret_cast<const char *>(data);
            declared =
                std::strtol(reinterpret_cast<const char *>(data) + name.size() + 1, nullptr, 10);
            phase = declared > 0 ? await_data : await_eot;
            post({YM_ACK, YM_C});
        } else if (kind == Kind::data && phase == await_data && m[1] == expected) {
            size_t take = std::min(field, static_cast<size_t>(declared) - file.size());
            file.insert(file.end(), data, data + take);
            ++expected;
            if (file.size() >= static_cast<size_t>(declared)) {
                phase = await_eot;
            }
            post({YM_ACK});
        } else if (kind == Kind::data && m[1] == static_cast<uint8_t>(expected - 1)) {
            post({YM_ACK}); // a repeat: acknowledged, not written twice
        } else if (kind == Kind::closing && phase == await_close) {
            phase = done;
            post({YM_ACK});
        } else {
            post({YM_CAN, YM_CAN, YM_CAN});
        }
    }

    std::vector<const Bytes *> of(Kind kind) const
    {
        std::vector<const Bytes *> out;
        for (size_t i = 0; i < sent.size(); ++i) {
            if (kinds[i] == kind) {
                out.push_back(&sent[i]);
            }
        }
        return out;
    }
};

Loader *g_loader = nullptr;

int32_t loader_send(const uint8_t *bytes, int32_t count, int32_t)
{
    g_loader->on_send(Bytes(bytes, bytes + count));
    return count;
}

int32_t loader_recv(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity)
{
    return g_loader->on_recv(buffer, count, timeout_ms, capacity);
}

// A receive hook that copies only the bytes waited for, whatever room the
// sender offers.
int32_t loader_recv_count(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t)
{
    return g_loader->on_recv(buffer, count, timeout_ms, count);
}

std::vector<std::pair<uint32_t, uint32_t>> g_progress;
void record_progress(uint32_t sent, uint32_t total)
{
    g_progress.emplace_back(sent, total);
}

Bytes make_image(size_t size)
{
    Bytes image(size);
    uint32_t x = 0x12345678u ^ static_cast<uint32_t>(size);
    for (uint8_t &b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return image;
}

// Replies `reply` (or stays silent when it is empty) to the first `times`
// messages of `kind`.
Script answer(Kind kind, Bytes reply, int times = 1 << 30)
{
    return [=](Loader &l, const Bytes &, Kind k, int n) {
        if (k != kind || n > times) {
            return false;
        }
        if (!reply.empty()) {
            l.post(reply);
        }
        return true;
    };
}

Script answer_nth(Kind kind, int nth, Bytes reply)
{
    return [=](Loader &l, const Bytes &, Kind k, int n) {
        if (k != kind || n != nth) {
            return false;
        }
        if (!reply.empty()) {
            l.post(reply);
        }
        return true;
    };
}

class YmodemTransfer : public ::testing::Test
{
  protected:
    Loader loader;
    bool complete = false;

    void SetUp() override
    {
        g_loader = &loader;
        g_progress.clear();
        ym_test::set_io(loader_send, loader_recv);
        ym_test::session.progress = nullptr;
        loader.post({YM_C});
    }
    void TearDown() override
    {
        ym_test::set_io(nullptr, nullptr);
        ym_test::session.progress = nullptr;
        g_loader = nullptr;
    }

    int32_t run(const Bytes &image, const char *name = "fw.bin")
    {
        ::testing::internal::CaptureStdout();
        int32_t r = ym_send_file(ym_test::session, image.data(),
                                 static_cast<uint32_t>(image.size()), name, &complete);
        ::testing::internal::GetCapturedStdout();
        return r;
    }

    std::vector<unsigned> data_block_numbers() const
    {
        std::vector<unsigned> numbers;
        for (const Bytes *m : loader.of(Kind::data)) {
            numbers.push_back((*m)[1]);
        }
        return numbers;
    }
};

// Everything of a transfer is its session's: two transfers on two threads,
// each with its own session and receiver (the hooks' user value), go
// through side by side, each receiver getting its own image whole.
TEST(YmodemSessions, TwoTransfersSideBySide)
{
    struct Side {
        Loader loader;
        ym_session session;
        Bytes image;
        int32_t result = 0;
        bool complete = false;
    };
    auto send = [](void *user, const uint8_t *bytes, int32_t count, int32_t) {
        static_cast<Loader *>(user)->on_send(Bytes(bytes, bytes + count));
        return count;
    };
    auto recv = [](void *user, uint8_t *buffer, int32_t count, int32_t timeout_ms,
                   int32_t capacity) {
        return static_cast<Loader *>(user)->on_recv(buffer, count, timeout_ms, capacity);
    };
    Side sides[2];
    for (size_t i = 0; i < 2; ++i) {
        sides[i].image = make_image(40000 + 3000 * i);
        sides[i].session.send = send;
        sides[i].session.recv = recv;
        sides[i].session.user = &sides[i].loader;
        sides[i].loader.post({YM_C});
    }
    std::vector<std::thread> threads;
    for (Side &side : sides) {
        threads.emplace_back([&side] {
            side.result =
                ym_send_file(side.session, side.image.data(),
                             static_cast<uint32_t>(side.image.size()), "fw.bin", &side.complete);
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (const Side &side : sides) {
        EXPECT_EQ(side.result, static_cast<int32_t>(side.image.size()));
        EXPECT_TRUE(side.complete);
        EXPECT_EQ(side.loader.phase, Loader::done);
        EXPECT_TRUE(side.loader.file == side.image);
    }
}

TEST_F(YmodemTransfer, HundredByteImage)
{
    Bytes image = make_image(100);
    EXPECT_EQ(run(image), 100);
    EXPECT_TRUE(complete);

    ASSERT_EQ(loader.sent.size(), 4u);
    EXPECT_EQ(kind_of(loader.sent[0]), Kind::header);
    const Bytes &block = loader.sent[1];
    ASSERT_EQ(block.size(), 133u);
    EXPECT_EQ(block[0], YM_SOH);
    EXPECT_EQ(block[1], 1);
    EXPECT_EQ(block[2], 0xFE);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), block.begin() + 3));
    EXPECT_EQ(std::count(block.begin() + 103, block.begin() + 131, 0), 28);
    EXPECT_EQ(loader.sent[2], Bytes{YM_EOT});
    EXPECT_EQ(kind_of(loader.sent[3]), Kind::closing);

    EXPECT_EQ(loader.name, "fw.bin");
    EXPECT_EQ(loader.declared, 100);
    EXPECT_EQ(loader.file, image);
    EXPECT_EQ(loader.phase, Loader::done);
    // Every wait is 500 ms but the one for the header's reply.
    std::vector<Recv> waits{{1, 500}, {2, 3000}, {1, 500}, {2, 500}, {1, 500}};
    EXPECT_EQ(loader.recvs, waits);
    EXPECT_EQ(loader.timeouts, 0);
}

TEST_F(YmodemTransfer, ReceiveHookThatCopiesOnlyTheCount)
{
    ym_test::set_io(loader_send, loader_recv_count);
    ASSERT_TRUE((ym_test::session.send && ym_test::session.recv));
    Bytes image = make_image(1500);
    EXPECT_EQ(run(image), 1500);
    EXPECT_TRUE(complete);
    EXPECT_EQ(loader.file, image);
    std::vector<Recv> waits{{1, 500}, {2, 3000}, {1, 500}, {1, 500}, {2, 500}, {1, 500}};
    EXPECT_EQ(loader.recvs, waits);
}

TEST_F(YmodemTransfer, LongBlockThenShortBlock)
{
    Bytes image = make_image(1025);
    EXPECT_EQ(run(image), 1025);
    auto blocks = loader.of(Kind::data);
    ASSERT_EQ(blocks.size(), 2u);
    const Bytes &first = *blocks[0];
    const Bytes &second = *blocks[1];
    ASSERT_EQ(first.size(), 1029u);
    EXPECT_EQ(first[0], YM_STX);
    EXPECT_EQ(first[1], 1);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 1024, first.begin() + 3));
    ASSERT_EQ(second.size(), 133u);
    EXPECT_EQ(second[0], YM_SOH);
    EXPECT_EQ(second[1], 2);
    EXPECT_EQ(second[3], image[1024]);
    EXPECT_EQ(std::count(second.begin() + 4, second.begin() + 131, 0), 127);
    EXPECT_EQ(loader.file, image);
}

TEST_F(YmodemTransfer, BlockNumbersWrap)
{
    Bytes image = make_image(300 * 1024);
    EXPECT_EQ(run(image), 300 * 1024);
    EXPECT_TRUE(complete);
    std::vector<unsigned> expected;
    for (unsigned i = 1; i <= 255; ++i) {
        expected.push_back(i);
    }
    for (unsigned i = 0; i <= 44; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(data_block_numbers(), expected);
    for (const Bytes *m : loader.of(Kind::data)) {
        EXPECT_EQ((*m)[0], YM_STX);
    }
    EXPECT_EQ(loader.file, image);
}

TEST_F(YmodemTransfer, ImageSizes)
{
    for (size_t size : {1u, 127u, 128u, 129u, 1023u, 1024u, 2048u, 5000u, 70000u}) {
        SCOPED_TRACE(size);
        TearDown();
        loader = Loader{};
        SetUp();
        Bytes image = make_image(size);
        ym_test::session.progress = record_progress;
        EXPECT_EQ(run(image), static_cast<int32_t>(size));
        EXPECT_TRUE(complete);
        EXPECT_EQ(loader.file, image);
        EXPECT_EQ(loader.declared, static_cast<long>(size));
        EXPECT_EQ(loader.timeouts, 0);
        size_t blocks = (size + 1023) / 1024;
        EXPECT_EQ(loader.of(Kind::data).size(), blocks);
        // Progress: 0 first, then one call per acknowledged block, rising to
        // the size.
        ASSERT_EQ(g_progress.size(), blocks + 1);
        EXPECT_EQ(g_progress.front().first, 0u);
        EXPECT_EQ(g_progress.back().first, size);
        for (size_t i = 1; i < g_progress.size(); ++i) {
            EXPECT_GT(g_progress[i].first, g_progress[i - 1].first);
            EXPECT_EQ(g_progress[i].second, size);
        }
    }
}

TEST_F(YmodemTransfer, ProgressOnlyForAcknowledgedBlocks)
{
    loader.scripts = {answer(Kind::data, {YM_NAK}, 2), answer_nth(Kind::data, 4, {'?'})};
    ym_test::session.progress = record_progress;
    EXPECT_EQ(run(make_image(2500)), 2500);
    std::vector<std::pair<uint32_t, uint32_t>> expected{
        {0, 2500}, {1024, 2500}, {2048, 2500}, {2500, 2500}};
    EXPECT_EQ(g_progress, expected);
}

TEST_F(YmodemTransfer, RefusedBeforeAnythingIsSent)
{
    Bytes image = make_image(10);
    ym_test::session.progress = record_progress;
    EXPECT_EQ(ym_send_file(ym_test::session, image.data(), 0, "fw.bin", &complete), -1);
    EXPECT_EQ(ym_send_file(ym_test::session, nullptr, 10, "fw.bin", &complete), -1);
    EXPECT_EQ(ym_send_file(ym_test::session, image.data(), 10, nullptr, &complete), -1);
    EXPECT_EQ(
        ym_send_file(ym_test::session, image.data(), 10, std::string(200, 'n').c_str(), &complete),
        -1);
    // Block 0 with an empty name ends the batch.
    EXPECT_EQ(ym_send_file(ym_test::session, image.data(), 10, "", &complete), -1);
    EXPECT_EQ(ym_send_file(ym_test::session, image.data(), 0x80000000u, "fw.bin", &complete), -1);
    ym_test::set_io(loader_send, nullptr);
    EXPECT_FALSE((ym_test::session.send && ym_test::session.recv));
    EXPECT_EQ(ym_send_file(ym_test::session, image.data(), 10, "fw.bin", &complete), -1);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(loader.sent.empty());
    EXPECT_TRUE(loader.recvs.empty());
    EXPECT_TRUE(g_progress.empty());
}

// Deviations that cost retries: `spent` of the five.  The same run with
// 4 - spent further NAKs still succeeds; one NAK more fails.
struct RetryCase {
    const char *name;
    std::vector<Script> scripts;
    int spent;
    Kind repeated; // the message that goes out again
    int sends_of_repeated;
    int timeouts;
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const RetryCase &c, std::ostream *os)
{
    *os << c.name;
}

class YmodemRetries : public YmodemTransfer, public ::testing::WithParamInterface<RetryCase>
{
};

TEST_P(YmodemRetries, BudgetIsSharedByTheWholeTransfer)
{
    const RetryCase &c = GetParam();
    Bytes image = make_image(3000);
    for (int naks : {4 - c.spent, 5 - c.spent}) {
        SCOPED_TRACE(naks);
        TearDown();
        loader = Loader{};
        SetUp();
        loader.scripts = c.scripts;
        // NAKs for the last data block, after whatever the case does.
        auto left = std::make_shared<int>(naks);
        loader.scripts.push_back([left](Loader &l, const Bytes &m, Kind k, int) {
            if (k != Kind::data || m[1] != 3 || *left == 0) {
                return false;
            }
            --*left;
            l.post({YM_NAK});
            return true;
        });
        int32_t r = run(image);
        if (naks == 4 - c.spent) {
            EXPECT_EQ(r, 3000);
            EXPECT_TRUE(complete);
            EXPECT_EQ(loader.file, image);
            int nak_repeats = c.repeated == Kind::data ? naks : 0;
            EXPECT_EQ(static_cast<int>(loader.of(c.repeated).size()),
                      c.sends_of_repeated + nak_repeats);
            EXPECT_EQ(loader.timeouts, c.timeouts);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_FALSE(complete);
        }
    }
}

Script split_header = [](Loader &l, const Bytes &, Kind k, int n) {
    if (k != Kind::header || n != 1) {
        return false;
    }
    l.phase = Loader::await_data;
    l.post({YM_ACK});
    l.post({YM_C}); // replaces the ACK
    return true;
};

Script lone_ack_to_header = [](Loader &l, const Bytes &, Kind k, int n) {
    if (k != Kind::header || n != 1) {
        return false;
    }
    l.post({YM_ACK}); // the loader stays waiting for a header
    return true;
};

Script split_eot = [](Loader &l, const Bytes &, Kind k, int n) {
    if (k != Kind::eot || n != 1) {
        return false;
    }
    l.phase = Loader::await_close;
    l.post({YM_ACK});
    l.post({YM_C});
    return true;
};

INSTANTIATE_TEST_SUITE_P(
    Replies, YmodemRetries,
    ::testing::Values(
        RetryCase{"clean", {}, 0, Kind::header, 1, 0},
        // The 'C' replaces the ACK: the 2-byte wait runs out, the next pass
        // takes the 'C' and sends the header again.
        RetryCase{"split_ack_c_to_header", {split_header}, 1, Kind::header, 2, 1},
        // Wait runs out, then the ACK is taken as a wrong first reply.
        RetryCase{"lone_ack_to_header", {lone_ack_to_header}, 2, Kind::header, 2, 1},
        RetryCase{"split_ack_c_to_eot", {split_eot}, 1, Kind::eot, 2, 1},
        RetryCase{"nak_to_eot", {answer(Kind::eot, {YM_NAK}, 1)}, 1, Kind::eot, 2, 1},
        RetryCase{"silent_once_after_data", {answer_nth(Kind::data, 1, {})}, 1, Kind::data, 4, 1},
        // Free repeats cost nothing within their bound.
        RetryCase{"wrong_pair_to_header",
                  {answer(Kind::header, {YM_ACK, YM_ACK}, 3)},
                  0,
                  Kind::header,
                  4,
                  0},
        RetryCase{"stray_bytes_after_data", {answer(Kind::data, {'x'}, 3)}, 0, Kind::data, 6, 0},
        RetryCase{
            "lone_can_after_data", {answer_nth(Kind::data, 2, {YM_CAN})}, 0, Kind::data, 4, 0},
        RetryCase{"wrong_byte_after_closing",
                  {answer(Kind::closing, {YM_NAK}, 2)},
                  0,
                  Kind::closing,
                  3,
                  0}),
    [](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST_F(YmodemTransfer, FiveNaksEndTheTransfer)
{
    loader.scripts = {answer(Kind::data, {YM_NAK})};
    EXPECT_EQ(run(make_image(100)), -1);
    EXPECT_FALSE(complete);
    EXPECT_EQ(loader.of(Kind::data).size(), 5u);
    EXPECT_EQ(data_block_numbers(), std::vector<unsigned>(5, 1));
    EXPECT_TRUE(loader.of(Kind::eot).empty());
}

TEST_F(YmodemTransfer, NoBootLoaderCostsOneRetryPerWait)
{
    loader = Loader{};
    loader.idle_reply.clear();
    EXPECT_EQ(run(make_image(100)), -1);
    EXPECT_TRUE(loader.sent.empty());
    EXPECT_EQ(loader.timeouts, 5);
    EXPECT_EQ(loader.clock_ms, 2500u);
}

TEST_F(YmodemTransfer, ClosingHeaderWithoutReply)
{
    struct Case {
        size_t size;
        bool reply_to_closing;
        int32_t result;
        bool complete;
    } cases[] = {
        {1, true, 1, true}, {1, false, 1, false}, {50, false, 1, false}, {50, true, 50, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " " << c.reply_to_closing);
        TearDown();
        loader = Loader{};
        SetUp();
        if (!c.reply_to_closing) {
            loader.scripts = {answer(Kind::closing, {})};
        }
        EXPECT_EQ(run(make_image(c.size)), c.result);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(loader.of(Kind::closing).size(), 1u);
    }
}

// The closing header's reply is judged by its first byte: a receiver that
// answers every header with ACK 'C' ends the batch as one that answers ACK.
// Only an EOT whose answer timed out may still be answered late, and its
// ACK 'C' then sends the closing header again, once.
TEST_F(YmodemTransfer, ClosingHeaderReply)
{
    struct Case {
        const char *name;
        std::vector<Script> scripts;
        size_t closings;
        size_t eots;
    } cases[] = {
        {"ack", {}, 1, 1},
        {"ack_c", {answer(Kind::closing, {YM_ACK, YM_C})}, 1, 1},
        // EOT 1 unanswered in its wait, EOT 2 answered: the answer to one
        // of them may still come, and here it does, as the reply to the
        // closing header, which goes again and gets its ACK.
        {"late_eot_answer",
         {answer_nth(Kind::eot, 1, {}), answer_nth(Kind::closing, 1, {YM_ACK, YM_C})},
         2,
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        loader = Loader{};
        SetUp();
        loader.scripts = c.scripts;
        EXPECT_EQ(run(make_image(300)), 300);
        EXPECT_TRUE(complete);
        EXPECT_EQ(loader.of(Kind::closing).size(), c.closings);
        EXPECT_EQ(loader.of(Kind::eot).size(), c.eots);
    }
}

// Two CAN bytes in a row from the receiver end the transfer at once,
// wherever they come: in one reply (the latest reply is read whole, up to
// two bytes, even where one byte is waited for), or across consecutive
// replies.  "At once": nothing more is sent and nothing more is waited for.
// The image has two data blocks: header, block 1, block 2, EOT, closing.
struct CancelCase {
    const char *name;
    std::vector<Script> scripts;
    Bytes start;    // the reply to the first wait, and to every further wait for 'C'
    int32_t result; // -1: cancelled
    size_t sends;   // messages written in all
    size_t waits;   // receives in all
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const CancelCase &c, std::ostream *os)
{
    *os << c.name;
}

class YmodemCancel : public YmodemTransfer, public ::testing::WithParamInterface<CancelCase>
{
};

TEST_P(YmodemCancel, EndsAtOnce)
{
    const CancelCase &c = GetParam();
    loader.slot = c.start;
    loader.idle_reply = c.start;
    loader.scripts = c.scripts;
    EXPECT_EQ(run(make_image(2000)), c.result);
    EXPECT_EQ(loader.sent.size(), c.sends);
    EXPECT_EQ(loader.recvs.size(), c.waits);
    if (c.result == -1) {
        EXPECT_FALSE(complete);
    }
}

const Bytes kCanCan{YM_CAN, YM_CAN};
const Bytes kCanBurst{YM_CAN, YM_CAN, YM_CAN};

INSTANTIATE_TEST_SUITE_P(
    Replies, YmodemCancel,
    ::testing::Values(
        // In one reply, at every wait.
        CancelCase{"pair_instead_of_c", {}, kCanCan, -1, 0, 1},
        CancelCase{"burst_instead_of_c", {}, kCanBurst, -1, 0, 1},
        CancelCase{"pair_to_header", {answer(Kind::header, kCanCan)}, {YM_C}, -1, 1, 2},
        CancelCase{"burst_to_header", {answer(Kind::header, kCanBurst)}, {YM_C}, -1, 1, 2},
        CancelCase{"pair_after_data", {answer(Kind::data, kCanCan)}, {YM_C}, -1, 2, 3},
        CancelCase{"burst_after_data", {answer(Kind::data, kCanBurst)}, {YM_C}, -1, 2, 3},
        CancelCase{"pair_to_eot", {answer(Kind::eot, kCanCan)}, {YM_C}, -1, 4, 5},
        CancelCase{"burst_to_eot", {answer(Kind::eot, kCanBurst)}, {YM_C}, -1, 4, 5},
        CancelCase{"pair_to_closing", {answer(Kind::closing, kCanCan)}, {YM_C}, -1, 5, 6},
        CancelCase{"burst_to_closing", {answer(Kind::closing, kCanBurst)}, {YM_C}, -1, 5, 6},
        // Across replies.
        CancelCase{"one_instead_of_each_c", {}, {YM_CAN}, -1, 0, 2},
        CancelCase{"one_per_data_block", {answer(Kind::data, {YM_CAN})}, {YM_C}, -1, 3, 4},
        CancelCase{"split_by_a_timeout",
                   {answer_nth(Kind::data, 2, {YM_CAN}), answer_nth(Kind::data, 3, {}),
                    answer_nth(Kind::data, 4, {YM_CAN})},
                   {YM_C},
                   -1,
                   5,
                   6},
        CancelCase{"second_byte_then_next_reply",
                   {answer_nth(Kind::data, 1, {'x', YM_CAN}), answer_nth(Kind::data, 2, {YM_CAN})},
                   {YM_C},
                   -1,
                   3,
                   4},
        CancelCase{"one_per_closing", {answer(Kind::closing, {YM_CAN})}, {YM_C}, -1, 6, 7},
        // Not two in a row.
        CancelCase{"broken_by_another_byte",
                   {answer_nth(Kind::data, 1, {YM_CAN}), answer_nth(Kind::data, 2, {'x'}),
                    answer_nth(Kind::data, 3, {YM_CAN})},
                   {YM_C},
                   2000,
                   8,
                   9},
        CancelCase{"broken_within_a_reply",
                   {answer_nth(Kind::data, 1, {YM_CAN, 'x'}), answer_nth(Kind::data, 2, {YM_CAN})},
                   {YM_C},
                   2000,
                   7,
                   8},
        CancelCase{"can_then_ack_in_pair",
                   {answer(Kind::header, {YM_CAN, YM_ACK}, 1)},
                   {YM_C},
                   2000,
                   6,
                   8}),
    [](const ::testing::TestParamInfo<CancelCase> &info) { return std::string(info.param.name); });

// A receiver that never gives the expected reply, but never stays silent
// either, ends the transfer with -1 after YM_FREE_REPEATS free repeats and
// the five retries.
struct GarbageCase {
    const char *name;
    Kind kind;
    Bytes reply;
};
// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const GarbageCase &c, std::ostream *os)
{
    *os << c.name;
}

class YmodemGarbage : public YmodemTransfer, public ::testing::WithParamInterface<GarbageCase>
{
};

TEST_P(YmodemGarbage, EndsWithFailure)
{
    const GarbageCase &c = GetParam();
    loader.scripts = {answer(c.kind, c.reply)};
    EXPECT_EQ(run(make_image(2000)), -1);
    EXPECT_FALSE(complete);
    EXPECT_EQ(static_cast<int32_t>(loader.of(c.kind).size()), YM_FREE_REPEATS + 5);
    EXPECT_EQ(loader.timeouts, 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, YmodemGarbage,
                         ::testing::Values(GarbageCase{"header", Kind::header, {'x', 'y'}},
                                           GarbageCase{"header_c_c", Kind::header, {YM_C, YM_C}},
                                           GarbageCase{"data", Kind::data, {'x'}},
                                           GarbageCase{"data_c", Kind::data, {YM_C}},
                                           GarbageCase{"eot", Kind::eot, {YM_NAK, YM_NAK}},
                                           GarbageCase{"closing", Kind::closing, {'x'}}),
                         [](const ::testing::TestParamInfo<GarbageCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(YmodemTransfer, OnlyGarbageFromTheStart)
{
    loader.slot = {'x'};
    loader.idle_reply = {'x'};
    loader.scripts = {[](Loader &l, const Bytes &, Kind, int) {
        l.post({'x', 'x'});
        return true;
    }};
    EXPECT_EQ(run(make_image(2000)), -1);
    EXPECT_TRUE(loader.sent.empty());
    EXPECT_EQ(loader.recvs.size(), 5u);
}

} // namespace
