// Receive path.
//
// 100 bulk transfers of 64 bytes stay pending on each IN endpoint.  On the
// data channel (0x81) packets are joined into messages: a message ends with
// the first packet shorter than 64 bytes, a zero-length packet included.
// While the boot loader is connected each message becomes the latest boot
// reply; otherwise it is decoded as a command frame for the host.  Every
// debug-channel packet (0x82) goes to the host as it comes.  Messages are
// routed by the identity the connection was opened under, which stays fixed
// until the close has drained the rings.
//
// The completion handlers run on whichever thread handles libusb events;
// libusb lets only one do so at a time, so the message buffer needs no lock.
// They run no host code: frames and debug packets go to the delivery queue
// (wcid_deliver.cpp).  While the host lags behind by more than the queue's
// bound, a completed transfer is held off the bus until it has caught up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "log/log.h"
#include "wcid.h"

namespace
{

// Where a receive transfer is.  Only a pending one is on the bus.
enum rx_slot_state : uint8_t {
    RX_PENDING, // submitted, or its completion handler is running
    RX_PARKED,  // failed on the bus; the manager puts it back after a pause
    RX_HELD,    // completed while the host lags behind; back once it caught up
    RX_GONE,    // left the ring (cancelled, no device, stopping)
};

struct rx_endpoint {
    unsigned char address;
    // Failed completions in a row, with no good packet in between.
    std::atomic<int> failures{0};
    // Set by a stall: the endpoint is halted until the host clears it.
    std::atomic<bool> halted{false};
    // The ways its submissions failed on this connection, one bit each
    // (bit -rc, the last bit for any beyond): each is logged once.
    std::atomic<uint32_t> refusals_logged{0};
    // Parked transfers go back no sooner than this (steady clock, ms).
    std::atomic<int64_t> retry_at{0};
};

struct rx_slot {
    libusb_transfer *transfer = nullptr;
    rx_endpoint *endpoint = nullptr;
    std::atomic<uint8_t> state{RX_GONE};
};

rx_endpoint rx_endpoints[2] = {{WCID_EP_DATA_IN}, {WCID_EP_DEBUG_IN}};

// The rings of both endpoints.  Transfers are freed only by wcid_rx_stop(),
// once they have left the bus, so cancelling never races a free.
rx_slot rx_slots[2 * WCID_RX_TRANSFERS];
int rx_slot_count = 0;
// Set while the rings are being drained: completions no longer resubmit.
std::atomic<bool> rx_stopping{false};
// Set once a submission found the reader gone, for the rest of this
// connection.  On a real bus an unplug first fails every pending transfer
// with a transmission error; their retries then each meet the missing
// device, which is worth one line, not one for each transfer of the ring.
std::atomic<bool> rx_gone_logged{false};

uint8_t rx_buf[WCID_RX_BUF_SIZE];
int32_t rx_count = 0;
// Set when a message outgrew rx_buf; the rest of it is skipped up to its end.
bool rx_overflow = false;

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

rx_slot &slot_of(const libusb_transfer *t)
{
    return *static_cast<rx_slot *>(t->user_data);
}

// A transfer that failed on the bus waits for the manager to put it back.
void park(rx_slot &slot)
{
    if (rx_stopping) {
        slot.state = RX_GONE;
        return;
    }
    rx_endpoint &ep = *slot.endpoint;
    ep.failures++;
    ep.retry_at = now_ms() + WCID_RX_RETRY_MS;
    slot.state = RX_PARKED;
}

// Puts a transfer (back) on the bus.  A submission the bus refuses is
// retried like a failed transfer, unless the reader is gone.  Returns
// libusb's answer.
int submit(rx_slot &slot)
{
    if (rx_stopping) {
        slot.state = RX_GONE;
        return 0;
    }
    int rc = wcid_submit_transfer(slot.transfer);
    if (rc == 0)
        return 0;
    // A refusal that comes back at every retry (an endpoint the device does
    // not have) is worth one line per connection, not one per transfer.
    const uint32_t way = 1u << std::min(std::max(-rc, 0), 31);
    const bool first = rc == LIBUSB_ERROR_NO_DEVICE
                           ? !rx_gone_logged.exchange(true)
                           : (slot.endpoint->refusals_logged.fetch_or(way) & way) == 0;
    if (first)
        vantrel_log("error libusb_submit_transfer : %s\n", libusb_strerror(rc));
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        slot.state = RX_GONE;
    else
        park(slot);
    return rc;
}

// Settles a transfer that did not complete.  Closing cancels the whole ring
// on purpose: only a cancellation nobody asked for is worth a line.
void not_completed(libusb_transfer *t, const char *cancelled_line)
{
    rx_slot &slot = slot_of(t);
    switch (t->status) {
    case LIBUSB_TRANSFER_CANCELLED:
        if (!rx_stopping)
            vantrel_log("%s", cancelled_line);
        slot.state = RX_GONE;
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        slot.state = RX_GONE; // the manager's presence check closes the reader
        break;
    case LIBUSB_TRANSFER_STALL:
        // The endpoint stays halted, and delivers nothing, until the host
        // clears the halt; that is a synchronous request, which libusb
        // refuses inside event handling, so the manager does it.
        slot.endpoint->halted = true;
        park(slot);
        break;
    default: // a transmission error, babble or a timeout
        park(slot);
        break;
    }
}

// The bytes a completed transfer holds.  The device decides actual_length;
// never trust it past the 64-byte buffer.
int32_t packet_length(const libusb_transfer *t)
{
    return t->actual_length < 0 ? 0 : std::min<int32_t>(t->actual_length, WCID_PACKET_SIZE);
}

void message_complete()
{
    if (rx_overflow)
        return; // the message was larger than any frame; dropped whole
    if (wcid_link_now().identity() == WCID_PID_BOOT) {
        if (rx_count <= WCID_BOOT_REPLY_SIZE)
            wcid_boot_reply_store(rx_buf, rx_count);
        return;
    }
    uint8_t type = 0;
    uint8_t *data_p = rx_buf;
    int32_t length = rx_count;
    if (rfid_data_analysis(&type, &data_p, &length) == -1)
        return;
    wcid_deliver_frame(type, data_p, length);
}

// Puts a completed transfer back on the bus, or holds it while the host lags.
void resubmit(rx_slot &slot)
{
    if (!rx_stopping && wcid_deliver_full()) {
        slot.state = RX_HELD;
        return;
    }
    submit(slot);
}

} // namespace

void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t)
{
    wcid_capture_completed(t);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        not_completed(t, "LIBUSB_TRANSFER_CANCELLED\n");
        return;
    }
    slot_of(t).endpoint->failures = 0;
    const int32_t n = packet_length(t);
    if (n > 0) {
        if (!rx_overflow && rx_count + n <= WCID_RX_BUF_SIZE) {
            std::memcpy(rx_buf + rx_count, t->buffer, n);
            rx_count += n;
        } else {
            rx_overflow = true;
        }
    }
    if (n < WCID_PACKET_SIZE) {
        message_complete();
        rx_count = 0;
        rx_overflow = false;
    }
    resubmit(slot_of(t));
}

void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t)
{
    wcid_capture_completed(t);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        not_completed(t, "debug LIBUSB_TRANSFER_CANCELLED\n");
        return;
    }
    slot_of(t).endpoint->failures = 0;
    const int32_t n = packet_length(t);
    if (n > 0)
        wcid_deliver_debug(t->buffer, n);
    resubmit(slot_of(t));
}

namespace
{

int32_t rx_start(rx_endpoint &ep, libusb_transfer_cb_fn handler)
{
    rx_stopping = false;
    ep.failures = 0;
    ep.halted = false;
    ep.refusals_logged = 0;
    for (int i = 0; i < WCID_RX_TRANSFERS; i++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        if (!t)
            return LIBUSB_ERROR_NO_MEM;
        auto *buf = static_cast<unsigned char *>(std::calloc(1, WCID_PACKET_SIZE));
        if (!buf) {
            libusb_free_transfer(t);
            return LIBUSB_ERROR_NO_MEM;
        }
        rx_slot &slot = rx_slots[rx_slot_count++];
        libusb_fill_bulk_transfer(t, wcid_handle(), ep.address, buf, WCID_PACKET_SIZE, handler,
                                  &slot, 0);
        t->actual_length = 0;
        slot.transfer = t;
        slot.endpoint = &ep;
        slot.state = RX_PENDING;
        // A refusal parks the transfer for the manager to retry, as on any
        // resubmission, so that one transient error does not leave the ring
        // short for the whole connection; with the reader gone the rest of
        // the ring is not worth making.
        if (submit(slot) == LIBUSB_ERROR_NO_DEVICE)
            return LIBUSB_ERROR_NO_DEVICE;
    }
    return 0;
}

int pending_count()
{
    int n = 0;
    for (int i = 0; i < rx_slot_count; i++)
        n += rx_slots[i].state == RX_PENDING;
    return n;
}

} // namespace

void wcid_rx_reset()
{
    rx_count = 0;
    rx_overflow = false;
    wcid_boot_reply_clear();
}

int32_t wcid_rx_start_data()
{
    return rx_start(rx_endpoints[0], wcid_rx_data_cb);
}

int32_t wcid_rx_start_debug()
{
    return rx_start(rx_endpoints[1], wcid_rx_debug_cb);
}

int wcid_rx_service(libusb_device_handle *handle)
{
    int wait_ms = WCID_EVENT_WAIT_MS;
    const int64_t now = now_ms();
    // Transfers held back while the host lagged go back once it caught up;
    // until then the manager looks again every WCID_DELIVER_POLL_MS.
    bool held = false;
    bool lost = false;
    for (int i = 0; i < rx_slot_count; i++) {
        held |= rx_slots[i].state == RX_HELD;
        lost |= rx_slots[i].state == RX_GONE;
    }
    // Transfers that left the ring with the reader gone: the reader leaves
    // libusb's device list a moment later, and with no transfer pending no
    // event would end the next pass before its full wait.  The presence check
    // comes again soon instead.
    if (lost)
        wait_ms = std::min(wait_ms, WCID_RX_RETRY_MS);
    if (held && wcid_deliver_full()) {
        wait_ms = WCID_DELIVER_POLL_MS;
    } else if (held) {
        for (int i = 0; i < rx_slot_count; i++) {
            uint8_t expected = RX_HELD;
            if (rx_slots[i].state.compare_exchange_strong(expected, RX_PENDING))
                submit(rx_slots[i]);
        }
    }
    for (rx_endpoint &ep : rx_endpoints) {
        if (ep.failures >= WCID_RX_FAIL_LIMIT) {
            vantrel_log("wcid endpoint 0x%02x keeps failing\n", ep.address);
            return -1;
        }
        if (ep.halted.exchange(false)) {
            int rc = wcid_clear_halt(handle, ep.address);
            if (rc != 0)
                vantrel_log("error libusb_clear_halt : %s\n", libusb_strerror(rc));
        }
        bool parked = false;
        for (int i = 0; i < rx_slot_count; i++)
            parked |= rx_slots[i].endpoint == &ep && rx_slots[i].state == RX_PARKED;
        if (!parked)
            continue;
        const int64_t due = ep.retry_at;
        if (now < due) {
            wait_ms = std::min<int>(wait_ms, static_cast<int>(due - now));
            continue;
        }
        for (int i = 0; i < rx_slot_count; i++) {
            rx_slot &slot = rx_slots[i];
            uint8_t expected = RX_PARKED;
            // Pending before it is submitted: its completion may run on
            // another thread before submit() returns.
            if (slot.endpoint == &ep && slot.state.compare_exchange_strong(expected, RX_PENDING))
                submit(slot);
        }
        wait_ms = std::min(wait_ms, WCID_RX_RETRY_MS);
    }
    return wait_ms;
}

void wcid_rx_stop()
{
    rx_stopping = true;
    rx_gone_logged = false; // the next connection's first one is told again
    // One pass of event handling reaps only a few dozen transfers: keep going
    // until all are back, within a bound that only a broken bus reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    timeval tv{0, 100 * 1000};
    int pending;
    while ((pending = pending_count()) > 0 && std::chrono::steady_clock::now() < deadline) {
        // Transfers that have already ended (an unplug fails them all) need
        // no cancellation: collect them first, and cancel only what is still
        // on the bus.
        timeval now{0, 0};
        libusb_handle_events_timeout_completed(nullptr, &now, nullptr);
        if (pending_count() < pending)
            continue;
        for (int i = 0; i < rx_slot_count; i++) {
            if (rx_slots[i].state == RX_PENDING)
                libusb_cancel_transfer(rx_slots[i].transfer); // not in flight: no effect
        }
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    if (pending > 0) // freeing a transfer still on the bus would be worse than leaking it
        vantrel_log("wcid_rx_stop: %d transfers did not complete\n", pending);
    for (int i = 0; i < rx_slot_count; i++) {
        rx_slot &slot = rx_slots[i];
        if (slot.state != RX_PENDING) {
            std::free(slot.transfer->buffer);
            libusb_free_transfer(slot.transfer);
        }
        slot.transfer = nullptr;
        slot.state = RX_GONE;
    }
    rx_slot_count = 0;
}
