// A bad bus while the reader stays attached: transmission errors, babble and
// halted endpoints on both channels, in both directions.  The link must keep
// receiving, clear halts, and reopen the reader when an endpoint never
// recovers, without spinning.
#include <sys/resource.h>

#include <thread>

#include "link_fixture.h"

using namespace link_test;
using vantrel_emu::Device;
using vantrel_emu::encode_frame;
using vantrel_emu::kEpDataIn;
using vantrel_emu::kEpDataOut;
using vantrel_emu::kEpDebugIn;
using vantrel_emu::kEpDebugOut;
using vantrel_emu::UrbError;

namespace
{

double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class FaultTest : public LinkTest
{
  protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        start_link();
        wait_connected(dev_, vantrel_emu::kPidRun);
    }
    void TearDown() override
    {
        dev_.stop_urb_errors(kEpDataIn);
        dev_.stop_urb_errors(kEpDebugIn);
        LinkTest::TearDown();
    }
    // Sends something on `ep` and waits until the host's callback has it.
    void expect_delivery(uint8_t ep, uint8_t marker)
    {
        if (ep == kEpDataIn) {
            size_t before = current().frames_copy().size();
            dev_.send_message(encode_frame(0x31, {marker, 2, 3}));
            ASSERT_TRUE(current().wait_frames(before + 1, kWait)) << "no frame after the fault";
            auto frames = current().frames_copy();
            EXPECT_EQ(frames.back().type, 0x31);
            EXPECT_EQ(frames.back().payload, (Bytes{marker, 2, 3}));
        } else {
            size_t before = current().debug_copy().size();
            dev_.send_debug({marker, 0x44});
            ASSERT_TRUE(current().wait_debug(before + 1, kWait))
                << "no debug bytes after the fault";
            EXPECT_EQ(current().debug_copy().back(), (Bytes{marker, 0x44}));
        }
    }
    Device dev_;
};

} // namespace

TEST_F(FaultTest, ReceiveErrorsAreRiddenOut)
{
    // More failures than the ring has transfers: every one must go back on
    // the bus, or the endpoint ends up with nothing pending.
    struct Case {
        uint8_t ep;
        UrbError error;
    };
    const Case cases[] = {
        {kEpDataIn, UrbError::Protocol}, {kEpDataIn, UrbError::Babble},
        {kEpDataIn, UrbError::Crc},      {kEpDebugIn, UrbError::Protocol},
        {kEpDebugIn, UrbError::Babble},  {kEpDebugIn, UrbError::Timeout},
    };
    uint8_t marker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(c.ep) << " error "
                                        << vantrel_emu::urb_errno(c.error));
        const int before = dev_.urb_errors(c.ep);
        dev_.fail_next_urbs(c.ep, c.error, 150);
        ASSERT_TRUE(dev_.wait_urb_errors(c.ep, before + 150, kWait));
        ASSERT_TRUE(dev_.wait_in_pending(c.ep, 100, kWait)) << "the ring did not refill";
        expect_delivery(c.ep, ++marker);
    }
    EXPECT_EQ(wcid_device_connect_state(), vantrel_emu::kPidRun);
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
}

TEST_F(FaultTest, AMessageSurvivesAnErrorBetweenItsPackets)
{
    // The device's packets are not lost by an error completion; the message
    // goes on in the next transfer.
    const Bytes payload(100, 0x5C);
    const Bytes frame = encode_frame(0x32, payload); // 105 bytes: 64 + 41
    dev_.send_packet(kEpDataIn, Bytes(frame.begin(), frame.begin() + 64));
    ASSERT_TRUE(dev_.wait_in_delivered(kEpDataIn, kWait));
    dev_.fail_next_urbs(kEpDataIn, UrbError::Protocol, 3);
    ASSERT_TRUE(dev_.wait_urb_errors(kEpDataIn, 3, kWait));
    dev_.send_packet(kEpDataIn, Bytes(frame.begin() + 64, frame.end()));
    ASSERT_TRUE(current().wait_frames(1, kWait));
    EXPECT_EQ(current().frames_copy()[0].payload, payload);
}

TEST_F(FaultTest, HaltedInEndpointIsClearedAndDeliversWhatWasQueued)
{
    uint8_t marker = 0x60;
    for (uint8_t ep : {kEpDataIn, kEpDebugIn}) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(ep));
        const int clears = dev_.clear_halt_requests(ep);
        dev_.halt(ep);
        // Queued while halted: it must flow once the library clears the halt.
        expect_delivery(ep, ++marker);
        EXPECT_GE(dev_.clear_halt_requests(ep), clears + 1);
        EXPECT_FALSE(dev_.halted(ep));
        ASSERT_TRUE(dev_.wait_in_pending(ep, 100, kWait));
        expect_delivery(ep, ++marker);
    }
    EXPECT_EQ(Log::get().count("wcid_device_close", log_mark_), 0);
}

TEST_F(FaultTest, StalledWriteFailsAndTheNextWriteGoesThrough)
{
    uint8_t byte = 0;
    for (uint8_t ep : {kEpDataOut, kEpDebugOut}) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << int(ep));
        const uint8_t first[3] = {++byte, 1, 1};
        const uint8_t second[3] = {++byte, 2, 2};
        auto write = [ep](const uint8_t *bytes) {
            return ep == kEpDataOut ? wcid_data_write(bytes, 3, 1) : wcid_debug_write(bytes, 3);
        };
        const int clears = dev_.clear_halt_requests(ep);
        dev_.halt(ep);
        // Reported as any failed chunk is: the data writer gives the bytes
        // that went out (none), the debug writer the bytes never attempted
        // (none); both say why.
        EXPECT_EQ(write(first), 0);
        EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
        EXPECT_EQ(dev_.clear_halt_requests(ep), clears + 1);
        EXPECT_FALSE(dev_.halted(ep));
        write(second);
        std::vector<Bytes> received;
        for (const auto &urb : dev_.out_urbs(ep)) {
            if (urb.received())
                received.push_back(urb.data);
        }
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back(), Bytes(second, second + 3));
        for (const Bytes &r : received)
            EXPECT_NE(r, Bytes(first, first + 3)) << "the stalled write reached the device";
    }
}

TEST_F(FaultTest, ErrorOnAWriteEndsOnlyThatWrite)
{
    dev_.fail_next_urbs(kEpDataOut, UrbError::Protocol, 1);
    const uint8_t a[2] = {0xA1, 0xA2};
    const uint8_t b[2] = {0xB1, 0xB2};
    EXPECT_EQ(wcid_data_write(a, 2, 1), 0);
    EXPECT_EQ(wcid_last_error(), WCID_ERR_IO);
    EXPECT_EQ(wcid_data_write(b, 2, 1), 2);
    auto message = dev_.wait_out_message(kEpDataOut, kWait);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, Bytes(b, b + 2));
}

TEST_F(FaultTest, EndpointThatNeverRecoversReopensTheReaderWithoutSpinning)
{
    struct Case {
        const char *what;
        uint8_t ep;
        bool halts; // a halt that comes back after every clear, else errors
    };
    const Case cases[] = {
        {"data errors", kEpDataIn, false},
        {"debug halts", kEpDebugIn, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t mark = Log::get().mark();
        const double cpu0 = cpu_seconds();
        if (c.halts) {
            dev_.set_halt_after_clear(c.ep, true);
            dev_.halt(c.ep);
        } else {
            dev_.fail_every_urb(c.ep, UrbError::Protocol);
        }
        char line[64];
        std::snprintf(line, sizeof line, "wcid endpoint 0x%02x keeps failing", c.ep);
        ASSERT_TRUE(Log::get().wait_line(line, mark, kWait));
        ASSERT_TRUE(Log::get().wait_line("wcid_device_close", mark, kWait));
        // It reopens the reader, and gives up on it again, for as long as
        // the fault lasts: a bounded rate, not a spin.
        ASSERT_TRUE(Log::get().wait_line("wcid_device_connect", mark, kConnect));
        std::this_thread::sleep_for(1500ms);
        const double cpu = cpu_seconds() - cpu0;
        EXPECT_LT(cpu, 1.5) << "seconds of CPU, emulator included, while the endpoint failed";
        EXPECT_GE(Log::get().count(line, mark), 2);
        // The fault ends: the next connection stays up and delivers.
        if (c.halts)
            dev_.set_halt_after_clear(c.ep, false);
        else
            dev_.stop_urb_errors(c.ep);
        // Let a close or reopen that was under way finish.
        std::this_thread::sleep_for(1200ms);
        ASSERT_TRUE(wait_state(vantrel_emu::kPidRun, kConnect));
        ASSERT_TRUE(dev_.wait_in_pending(c.ep, 100, kWait));
        expect_delivery(c.ep, 0x70);
    }
}
