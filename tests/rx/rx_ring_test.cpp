// The receive rings over the fake bus: what a failed transfer, a stall, a
// refused submission and a run of failures do to a ring, and how the drain
// ends, also when a completion handler races it or the bus never gives a
// cancelled transfer back.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fake_usb.h"
#include "wcid/wcid.h"

namespace
{

constexpr unsigned char DATA = WCID_EP_DATA_IN;
constexpr unsigned char DEBUG = WCID_EP_DEBUG_IN;

// One short packet each: a whole frame on the data channel, bytes on the debug one.
const std::vector<uint8_t> frame_packet = {0x5A, 0x10, 0x01, 0x00, 0x33, 0xA5};
const std::vector<uint8_t> debug_packet = {'o', 'k', '\n'};

int frames = 0;
int debug_packets = 0;

void on_frame(uint8_t, uint8_t *, int32_t)
{
    frames++;
}

void on_debug(uint8_t *, int32_t)
{
    debug_packets++;
}

const char *status_name(libusb_transfer_status s)
{
    switch (s) {
    case LIBUSB_TRANSFER_ERROR:
        return "error";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timeout";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "babble";
    default:
        return "other";
    }
}

class RxRing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fakeusb::reset();
        fakeusb::set_callbacks(on_frame, on_debug);
        frames = debug_packets = 0;
        fakeusb::new_connection();
        ASSERT_EQ(wcid_rx_start_data(fakeusb::connection()), 0);
        ASSERT_EQ(wcid_rx_start_debug(fakeusb::connection()), 0);
        ASSERT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
        ASSERT_EQ(fakeusb::in_flight(DEBUG), WCID_RX_TRANSFERS);
    }

    void TearDown() override
    {
        wcid_rx_stop(fakeusb::connection());
        EXPECT_EQ(fakeusb::allocated(), left_allocated);
        for (const std::string &f : fakeusb::faults())
            ADD_FAILURE() << f;
        fakeusb::reset();
    }

    static int service() { return wcid_rx_service(fakeusb::connection()); }

    // Completes one good packet on `ep`; true when it reached the host.
    static bool receives(unsigned char ep)
    {
        const int before = frames + debug_packets;
        const bool done = fakeusb::complete(ep, LIBUSB_TRANSFER_COMPLETED,
                                            ep == DATA ? frame_packet : debug_packet);
        return done && frames + debug_packets == before + 1;
    }

    // Fails `count` transfers of `ep` in a row, putting parked ones back as
    // the manager does; the service must not give up on the way.
    static void fail_in_a_row(unsigned char ep, int count)
    {
        while (count > 0) {
            if (fakeusb::in_flight(ep) == 0) {
                fakeusb::advance_ms(WCID_RX_RETRY_MS);
                ASSERT_GE(service(), 0);
                ASSERT_GT(fakeusb::in_flight(ep), 0);
                continue;
            }
            ASSERT_TRUE(fakeusb::complete(ep, LIBUSB_TRANSFER_ERROR));
            count--;
        }
    }

    // One failure short of the limit, the endpoint is still served; one more
    // and the service gives it up.
    static void expect_given_up_at_next_failure(unsigned char ep)
    {
        fakeusb::advance_ms(WCID_RX_RETRY_MS);
        EXPECT_GE(service(), 0);
        ASSERT_NO_FATAL_FAILURE(fail_in_a_row(ep, 1));
        EXPECT_EQ(service(), -1);
        char line[48];
        std::snprintf(line, sizeof line, "endpoint 0x%02x keeps failing", ep);
        EXPECT_TRUE(fakeusb::logged(line));
    }

    int left_allocated = 0;
};

using ParkCase = std::tuple<unsigned char, libusb_transfer_status>;

class RxParked : public RxRing, public ::testing::WithParamInterface<ParkCase>
{
};

TEST_P(RxParked, GoesBackAfterTheRetryPauseAndReceives)
{
    const auto [ep, status] = GetParam();
    libusb_transfer *t = fakeusb::oldest(ep);
    ASSERT_TRUE(fakeusb::complete(ep, status));
    EXPECT_FALSE(fakeusb::is_in_flight(t));

    // Before the pause: stays parked, and the next pass waits for what is left of it.
    EXPECT_EQ(service(), WCID_RX_RETRY_MS);
    fakeusb::advance_ms(WCID_RX_RETRY_MS - 1);
    EXPECT_EQ(service(), 1);
    EXPECT_FALSE(fakeusb::is_in_flight(t));
    EXPECT_EQ(fakeusb::in_flight(ep), WCID_RX_TRANSFERS - 1);

    fakeusb::advance_ms(1);
    EXPECT_GE(service(), 0);
    EXPECT_TRUE(fakeusb::is_in_flight(t));
    EXPECT_EQ(fakeusb::in_flight(ep), WCID_RX_TRANSFERS);
    EXPECT_EQ(service(), WCID_EVENT_WAIT_MS); // nothing left to put back
    EXPECT_EQ(fakeusb::clear_halts(ep), 0);

    // The whole ring receives, the transfer put back included.
    for (int i = 0; i < WCID_RX_TRANSFERS; i++)
        ASSERT_TRUE(receives(ep)) << "packet " << i;
    EXPECT_EQ(fakeusb::in_flight(ep), WCID_RX_TRANSFERS);
}

INSTANTIATE_TEST_SUITE_P(Failures, RxParked,
                         ::testing::Combine(::testing::Values(DATA, DEBUG),
                                            ::testing::Values(LIBUSB_TRANSFER_ERROR,
                                                              LIBUSB_TRANSFER_TIMED_OUT,
                                                              LIBUSB_TRANSFER_OVERFLOW)),
                         [](const ::testing::TestParamInfo<ParkCase> &info) {
                             return std::string(std::get<0>(info.param) == DATA ? "data_"
                                                                                : "debug_") +
                                    status_name(std::get<1>(info.param));
                         });

TEST_F(RxRing, StallIsClearedOnceAnEndpointAndItsTransfersGoBack)
{
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_STALL));
    ASSERT_TRUE(fakeusb::complete(DEBUG, LIBUSB_TRANSFER_STALL));

    EXPECT_EQ(service(), WCID_RX_RETRY_MS);
    EXPECT_EQ(fakeusb::clear_halts(DATA), 1);
    EXPECT_EQ(fakeusb::clear_halts(DEBUG), 1);
    EXPECT_FALSE(fakeusb::halted(DATA));
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS - 3);

    // The rest of the transfers queued behind that halt fail too, pass by
    // pass: one halt, one clear.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_STALL));
        service();
    }
    EXPECT_EQ(fakeusb::clear_halts(DATA), 1);

    fakeusb::advance_ms(WCID_RX_RETRY_MS);
    service();
    EXPECT_EQ(fakeusb::clear_halts(DATA), 1);
    EXPECT_EQ(fakeusb::clear_halts(DEBUG), 1);
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
    EXPECT_EQ(fakeusb::in_flight(DEBUG), WCID_RX_TRANSFERS);
    EXPECT_TRUE(receives(DEBUG));
    // Every transfer from before the clear receives, then those put back.
    for (int i = 0; i < WCID_RX_TRANSFERS; i++)
        ASSERT_TRUE(receives(DATA)) << "packet " << i;

    // A stall of a transfer submitted after the clear is a new halt: a
    // service that comes after the pause clears it before it resubmits.
    ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_STALL));
    fakeusb::advance_ms(WCID_RX_RETRY_MS);
    service();
    EXPECT_EQ(fakeusb::clear_halts(DATA), 2);
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
    EXPECT_EQ(fakeusb::submissions_while_halted(DATA), 0);
    EXPECT_EQ(fakeusb::submissions_while_halted(DEBUG), 0);
}

// While the host lags behind its deliveries, completed transfers stay off
// the bus on both rings (the reader waits, nothing is dropped), and once the
// host has caught up (the delivery thread then wakes the manager) they all go
// back.
TEST_F(RxRing, TransfersHeldWhileTheHostLagsGoBackOnceItCaughtUp)
{
    fakeusb::set_host_lags(true);
    for (unsigned char ep : {DATA, DEBUG}) {
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(receives(ep)); // what arrived is still handed on
        EXPECT_EQ(fakeusb::in_flight(ep), WCID_RX_TRANSFERS - 3);
    }
    EXPECT_EQ(service(), WCID_EVENT_WAIT_MS); // the delivery thread wakes the manager
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS - 3);
    fakeusb::set_host_lags(false);
    EXPECT_EQ(service(), WCID_EVENT_WAIT_MS);
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
    EXPECT_EQ(fakeusb::in_flight(DEBUG), WCID_RX_TRANSFERS);
    EXPECT_TRUE(receives(DATA));
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
}

// The boot loader's replies never wait for the host: while it is open its
// data ring keeps going when the host lags; its debug packets are held.
TEST_F(RxRing, BootLoaderRepliesAreNeverHeld)
{
    fakeusb::set_link_state(WCID_PID_BOOT);
    fakeusb::set_host_lags(true);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_COMPLETED, {0x06}));
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
    uint8_t reply[WCID_BOOT_REPLY_SIZE];
    EXPECT_EQ(wcid_boot_reply_take(fakeusb::connection(), reply, 1, sizeof reply), 1);
    EXPECT_TRUE(receives(DEBUG));
    EXPECT_EQ(fakeusb::in_flight(DEBUG), WCID_RX_TRANSFERS - 1);
}

// A transfer that ends because the reader is gone leaves the ring; the
// manager then looks for the reader again soon, not after a full pass of
// event handling, since no pending transfer may be left to end that pass.
TEST_F(RxRing, AReaderGoneMakesTheNextPassShort)
{
    EXPECT_EQ(service(), WCID_EVENT_WAIT_MS);
    ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_NO_DEVICE));
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS - 1);
    EXPECT_EQ(service(), WCID_RX_RETRY_MS);
}

// An unplug on a real bus fails every pending transfer with a transmission
// error before the device goes; each retry then meets the missing device.
// That is one line for the connection, not one for each transfer.
TEST_F(RxRing, AReaderGoneUnderFailedTransfersIsToldOnce)
{
    auto gone_lines = [] {
        return std::count_if(
            fakeusb::log().begin(), fakeusb::log().end(), [](const std::string &l) {
                return l.find("error libusb_submit_transfer : ") != std::string::npos;
            });
    };
    for (int i = 0; i < WCID_RX_TRANSFERS; i++)
        ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_ERROR));
    ASSERT_EQ(fakeusb::in_flight(DATA), 0);
    fakeusb::refuse_submissions(LIBUSB_ERROR_NO_DEVICE, WCID_RX_TRANSFERS);
    fakeusb::advance_ms(WCID_RX_RETRY_MS);
    service();
    EXPECT_EQ(fakeusb::in_flight(DATA), 0);
    EXPECT_EQ(gone_lines(), 1);
    // Another error is told as before.
    ASSERT_TRUE(fakeusb::complete(DEBUG, LIBUSB_TRANSFER_COMPLETED));
    EXPECT_EQ(gone_lines(), 1);
    fakeusb::refuse_submissions(LIBUSB_ERROR_IO, 1);
    ASSERT_TRUE(fakeusb::complete(DEBUG, LIBUSB_TRANSFER_COMPLETED));
    EXPECT_EQ(gone_lines(), 2);
}

// Held transfers are off the bus: the drain frees them without a cancel.
TEST_F(RxRing, DrainFreesHeldTransfers)
{
    fakeusb::set_host_lags(true);
    EXPECT_TRUE(receives(DATA));
    EXPECT_TRUE(receives(DEBUG));
    wcid_rx_stop(fakeusb::connection());
    EXPECT_EQ(fakeusb::allocated(), 0);
}

TEST_F(RxRing, FailuresInARowReachTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(fail_in_a_row(DATA, WCID_RX_FAIL_LIMIT - 1));
    expect_given_up_at_next_failure(DATA);
}

TEST_F(RxRing, AGoodPacketStartsTheCountAgain)
{
    ASSERT_NO_FATAL_FAILURE(fail_in_a_row(DEBUG, WCID_RX_FAIL_LIMIT - 1));
    ASSERT_TRUE(receives(DEBUG));
    ASSERT_NO_FATAL_FAILURE(fail_in_a_row(DEBUG, WCID_RX_FAIL_LIMIT - 1));
    expect_given_up_at_next_failure(DEBUG);
}

struct RefusalCase {
    const char *name;
    int rc;
    bool retried; // else the transfer leaves the ring
};

class RxRefused : public RxRing, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RxRefused, ResubmissionRefused)
{
    const RefusalCase &c = GetParam();
    // A retried transfer is refused once more by its first retry.
    fakeusb::refuse_submissions(c.rc, c.retried ? 2 : 1);
    libusb_transfer *t = fakeusb::oldest(DEBUG);
    ASSERT_TRUE(receives(DEBUG));
    EXPECT_FALSE(fakeusb::is_in_flight(t));
    EXPECT_TRUE(fakeusb::logged("error libusb_submit_transfer"));

    for (int retry = 0; retry < 2; retry++) {
        fakeusb::advance_ms(WCID_RX_RETRY_MS);
        service();
    }
    EXPECT_EQ(fakeusb::is_in_flight(t), c.retried);
    EXPECT_EQ(fakeusb::in_flight(DEBUG), WCID_RX_TRANSFERS - (c.retried ? 0 : 1));
    // With a transfer gone for want of a device, the manager looks for the
    // reader again soon.
    EXPECT_EQ(service(), c.retried ? WCID_EVENT_WAIT_MS : WCID_RX_RETRY_MS);
    EXPECT_TRUE(receives(DEBUG));
}

INSTANTIATE_TEST_SUITE_P(Submissions, RxRefused,
                         ::testing::Values(RefusalCase{"no_device", LIBUSB_ERROR_NO_DEVICE, false},
                                           RefusalCase{"io", LIBUSB_ERROR_IO, true},
                                           RefusalCase{"no_mem", LIBUSB_ERROR_NO_MEM, true}),
                         [](const ::testing::TestParamInfo<RefusalCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(RxRing, ARefusalWhileTheRingStartsIsRetried)
{
    // One transient refusal as the ring is made must not leave it short for
    // the whole connection.
    wcid_rx_stop(fakeusb::connection());
    ASSERT_EQ(fakeusb::allocated(), 0);
    fakeusb::new_connection();
    fakeusb::refuse_submissions(LIBUSB_ERROR_IO, 1);
    EXPECT_EQ(wcid_rx_start_data(fakeusb::connection()), 0);
    ASSERT_EQ(wcid_rx_start_debug(fakeusb::connection()), 0);
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS - 1);
    EXPECT_TRUE(fakeusb::logged("error libusb_submit_transfer"));
    fakeusb::advance_ms(WCID_RX_RETRY_MS);
    service();
    EXPECT_EQ(fakeusb::in_flight(DATA), WCID_RX_TRANSFERS);
    EXPECT_TRUE(receives(DATA));
}

TEST_F(RxRing, ARingStartedAfterTheReaderWentAwayStopsAtOnce)
{
    wcid_rx_stop(fakeusb::connection());
    fakeusb::new_connection();
    fakeusb::refuse_submissions(LIBUSB_ERROR_NO_DEVICE, 1);
    EXPECT_EQ(wcid_rx_start_data(fakeusb::connection()), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(fakeusb::in_flight(DATA), 0);
}

TEST_F(RxRing, DrainCancelsATransferPutBackAfterItsFirstCancellation)
{
    // This transfer's handler runs on a writer's thread, saw the ring still
    // running, and puts the transfer back once the drain has begun.
    libusb_transfer *late = fakeusb::take(DATA);
    bool put_back = false;
    int cancelled = -1; // cancellations of it that found it on the bus, by the last pass
    fakeusb::on_event_pass([late, &put_back, &cancelled](int) {
        if (!put_back && fakeusb::cancel_calls() > 0) {
            EXPECT_EQ(libusb_submit_transfer(late), 0);
            put_back = true;
        }
        cancelled = fakeusb::cancels_of(late);
    });
    const int64_t start = fakeusb::now_ms();
    wcid_rx_stop(fakeusb::connection());
    EXPECT_TRUE(put_back);
    EXPECT_EQ(cancelled, 1);
    EXPECT_LT(fakeusb::now_ms() - start, 1000); // far inside the bound: no pass waited for nothing
    EXPECT_FALSE(fakeusb::logged("did not complete"));
    EXPECT_EQ(fakeusb::allocated(), 0);
}

TEST_F(RxRing, DrainDeliversAPacketThatBeatItsCancellationAndPutsNothingBack)
{
    libusb_transfer *t = fakeusb::oldest(DATA);
    bool back = true;
    bool arrived = false;
    fakeusb::on_event_pass([&](int) {
        if (!arrived && fakeusb::cancel_calls() > 0) {
            // The oldest data transfer, cancelled already, completes with a frame.
            arrived = true;
            EXPECT_TRUE(receives(DATA));
            back = fakeusb::is_in_flight(t);
        }
    });
    wcid_rx_stop(fakeusb::connection());
    EXPECT_TRUE(arrived);
    EXPECT_EQ(frames, 1);
    EXPECT_FALSE(back);
}

TEST_F(RxRing, DrainGivesUpOnACancellationThatNeverCompletes)
{
    // Besides the stuck one: a parked transfer and one that left the ring,
    // neither on the bus, both to be freed.
    ASSERT_TRUE(fakeusb::complete(DATA, LIBUSB_TRANSFER_ERROR));
    ASSERT_TRUE(fakeusb::complete(DEBUG, LIBUSB_TRANSFER_NO_DEVICE));
    libusb_transfer *stuck = fakeusb::oldest(DEBUG);
    fakeusb::hold(stuck);

    const int64_t start = fakeusb::now_ms();
    wcid_rx_stop(fakeusb::connection());
    const int64_t waited = fakeusb::now_ms() - start;
    EXPECT_GE(waited, 10 * 1000);
    EXPECT_LT(waited, 11 * 1000);
    EXPECT_TRUE(fakeusb::logged("1 transfers did not complete"));
    // Only the stuck transfer is left, still on the bus.
    EXPECT_EQ(fakeusb::allocated(), 1);
    EXPECT_TRUE(fakeusb::is_in_flight(stuck));
    left_allocated = 1;
    // The bus never gives it back; the fake's reset frees the transfer, its
    // buffer (the library's) goes here.
    std::free(stuck->buffer);
    stuck->buffer = nullptr;
}

} // namespace
