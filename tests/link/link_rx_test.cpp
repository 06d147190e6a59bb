// The receive path: messages from packets, frames and debug bytes to the
// host, boot-loader replies into the boot reply buffer.
#include <thread>

#include "link_fixture.h"
#include "wcid/wcid.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDataOut;
using vantrel_emu::kEpDebugIn;
using vantrel_emu::kEpDebugOut;

namespace
{

class RxTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        start_link();
        wait_connected(dev_, vantrel_emu::kPidRun);
    }
    // Sends a marker frame and waits for it: everything sent before it has
    // been through the receive path.
    void sync()
    {
        size_t before = current().frames_copy().size();
        dev_.send_message(encode_frame(0x7E, {0xEE}));
        ASSERT_TRUE(current().wait_frames(before + 1, kWait));
        auto frames = current().frames_copy();
        ASSERT_EQ(frames.back().type, 0x7E);
    }
    Device dev_;
};

} // namespace

TEST_F(RxTest, FramesReassembledFromPackets)
{
    struct Case {
        const char *what;
        std::vector<Bytes> packets;
        uint8_t type;
        Bytes payload;
    };
    const Bytes p65 = pattern(65);
    const Bytes p59 = pattern(59, 3);
    Bytes f70 = encode_frame(0x22, p65); // 64 + 6
    Bytes f64 = encode_frame(0x23, p59); // exactly one full packet
    const std::vector<Case> cases = {
        {"9-byte frame", {encode_frame(0x21, {1, 2, 3, 4})}, 0x21, {1, 2, 3, 4}},
        {"70 = 64 + 6",
         {Bytes(f70.begin(), f70.begin() + 64), Bytes(f70.begin() + 64, f70.end())},
         0x22,
         p65},
        {"64 + zero-length packet", {f64, {}}, 0x23, p59},
        {"empty payload", {encode_frame(0x07, {})}, 0x07, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = current().frames_copy().size();
        for (const auto &p : c.packets)
            dev_.send_packet(kEpDataIn, p);
        ASSERT_TRUE(current().wait_frames(before + 1, kWait));
        auto frames = current().frames_copy();
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back().type, c.type);
        EXPECT_EQ(frames.back().payload, c.payload);
    }
}

TEST_F(RxTest, FullPacketWaitsForTheMessageEnd)
{
    dev_.send_packet(kEpDataIn, encode_frame(0x23, pattern(59)));
    ASSERT_TRUE(dev_.wait_in_delivered(kEpDataIn, kWait));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(current().frames_copy().empty());
    dev_.send_packet(kEpDataIn, {});
    ASSERT_TRUE(current().wait_frames(1, kWait));
    EXPECT_EQ(current().frames_copy()[0].payload, pattern(59));
}

TEST_F(RxTest, RejectedMessagesAreDroppedWithTheirLine)
{
    struct Case {
        const char *what;
        Bytes message;
        const char *line; // nullptr: dropped silently
    };
    const std::vector<Case> cases = {
        {"reboot command from the device", {0x5A, 0x40, 0x00, 0x00, 0xA5}, nullptr},
        {"4 bytes", {0x5A, 0x21, 0x00, 0x00}, "rfid_data_analysis size error"},
        {"length field 4, 10 bytes",
         {0x5A, 0x21, 0x04, 0x00, 1, 2, 3, 4, 5, 0xA5},
         "rfid_data_analysis size error"},
        {"start byte 0x5B", {0x5B, 0x21, 0x00, 0x00, 0xA5}, "rfid_data_analysis head_tail error"},
        {"end byte 0xA4", {0x5A, 0x21, 0x00, 0x00, 0xA4}, "rfid_data_analysis head_tail error"},
        {"zero-length packet alone", {}, "rfid_data_analysis size error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = Log::get().mark();
        dev_.send_message(c.message);
        sync();
        auto frames = current().frames_copy();
        EXPECT_EQ(frames.size(), 1u); // only the marker
        current().frames.clear();
        if (c.line)
            EXPECT_EQ(Log::get().count(c.line, mark), 1);
        else
            EXPECT_EQ(Log::get().count("rfid_data_analysis size error", mark) +
                          Log::get().count("rfid_data_analysis head_tail error", mark),
                      0);
    }
}

TEST_F(RxTest, OversizeMessageIsDroppedWholeAndTheNextOneIsClean)
{
    // 65,600 bytes in full packets, more than the receive buffer holds, then
    // a normal frame: the oversize message must neither overrun the buffer
    // nor bleed into the next one.
    dev_.set_pacing(2000);
    Bytes big(64 * 1025, 0x5A);
    dev_.send_message(big);
    dev_.send_message(encode_frame(0x31, {9, 8, 7}));
    ASSERT_TRUE(current().wait_frames(1, 60000ms));
    auto frames = current().frames_copy();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0x31);
    EXPECT_EQ(frames[0].payload, (Bytes{9, 8, 7}));
}

TEST_F(RxTest, LargestFrameIsDelivered)
{
    // The largest message the receive buffer holds: a 65,531-byte payload,
    // 65,536 bytes in all, arrives whole.
    dev_.set_pacing(2000);
    Bytes payload = pattern(65531);
    dev_.send_message(encode_frame(0x32, payload));
    ASSERT_TRUE(current().wait_frames(1, 60000ms));
    auto frames = current().frames_copy();
    EXPECT_EQ(frames[0].type, 0x32);
    EXPECT_EQ(frames[0].payload, payload);
}

TEST_F(RxTest, DebugPacketsPassedOnAsTheyCome)
{
    dev_.send_packet(kEpDebugIn, {'h', 'i'});
    dev_.send_packet(kEpDebugIn, {}); // nothing for the host, transfer goes back
    dev_.send_packet(kEpDebugIn, pattern(64));
    ASSERT_TRUE(current().wait_debug(2, kWait));
    ASSERT_TRUE(dev_.wait_in_delivered(kEpDebugIn, kWait));
    std::this_thread::sleep_for(20ms);
    auto debug = current().debug_copy();
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], (Bytes{'h', 'i'}));
    EXPECT_EQ(debug[1], pattern(64));
    EXPECT_TRUE(dev_.wait_in_pending(kEpDebugIn, 100, kWait)); // the ring stays full
}

// Boot loader connected: every message is the latest boot reply.
class BootRxTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        start_link();
        wait_connected(dev_, vantrel_emu::kPidBoot);
    }
    // The boot-mode read as an update of this session makes it.
    static int32_t boot_read(uint8_t *buf, int32_t count, int32_t timeout_ms)
    {
        wcid_fw_update u;
        u.session = wcid_link_now().session;
        return wcid_boot_read(&u, buf, count, timeout_ms, 0);
    }
    // Waits until a reply of at least `count` bytes is there and takes it.
    Bytes take(int count)
    {
        uint8_t buf[64] = {};
        int32_t n = boot_read(buf, count, 2000);
        return n < 0 ? Bytes{} : Bytes(buf, buf + n);
    }
    // Everything sent so far has been through the receive path.
    void settle()
    {
        ASSERT_TRUE(dev_.wait_in_delivered(kEpDataIn, kWait));
        std::this_thread::sleep_for(50ms);
    }
    Device dev_{Device::Options{vantrel_emu::kPidBoot}};
};

TEST_F(BootRxTest, RepliesGoToTheBootBufferNotTheHost)
{
    dev_.send_message({'C'});
    EXPECT_EQ(take(1), Bytes{'C'});
    dev_.send_message({0x06, 'C'});
    EXPECT_EQ(take(2), (Bytes{0x06, 'C'}));
    // A frame-shaped message in boot mode is a reply too.
    dev_.send_message(encode_frame(0x21, {1}));
    EXPECT_EQ(take(6), encode_frame(0x21, {1}));
    EXPECT_TRUE(current().frames_copy().empty());
}

TEST_F(BootRxTest, LongerReplyIsCutToWhatIsAsked)
{
    dev_.send_message({0x06, 'C'});
    EXPECT_EQ(take(1), Bytes{0x06});
    // The 'C' went with it.
    uint8_t buf[2];
    EXPECT_EQ(boot_read(buf, 1, 50), -1);
}

TEST_F(BootRxTest, ShortReplyStaysForASmallerRead)
{
    dev_.send_message({0x15});
    settle();
    uint8_t buf[2];
    EXPECT_EQ(boot_read(buf, 2, 100), -1);
    EXPECT_EQ(take(1), Bytes{0x15});
}

TEST_F(BootRxTest, NewReplyReplacesAnUntakenOne)
{
    dev_.send_message({0x06});
    dev_.send_message({'C'});
    settle();
    EXPECT_EQ(take(1), Bytes{'C'});
}

TEST_F(BootRxTest, OversizeReplyLeavesThePreviousOne)
{
    dev_.send_message({0x06});
    dev_.send_message(pattern(65));
    settle();
    EXPECT_EQ(take(1), Bytes{0x06});
}

TEST_F(BootRxTest, ZeroLengthMessageEmptiesTheReply)
{
    dev_.send_message({0x06});
    dev_.send_message({});
    settle();
    uint8_t buf[1];
    EXPECT_EQ(boot_read(buf, 1, 50), -1);
}
