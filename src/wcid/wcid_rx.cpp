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
// bound, a completed transfer is held off the bus until it has caught up;
// the boot loader's replies never enter that queue, so while the boot loader
// is open its data ring is never held.
//
// The manager's service between passes of event handling costs nothing
// while all is well: the handlers raise a flag when a transfer parks, is
// held, or leaves the ring, and only then does the service look at the
// rings (and, for a retry's pause, at the clock).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "log/log.h"
#include "wcid.h"
#include "wcid/wcid_tsan.h"

namespace
{

using rx_slot = wcid_rx_slot;
using rx_endpoint = wcid_rx_endpoint;

// Stands for the turn of the thread that runs completions (see wcid_tsan.h).
char rx_turn;

// Marks a completion handler's run: libusb runs one at a time, on whichever
// thread handles events, after the submission of its transfer.
struct completion_turn {
    explicit completion_turn(libusb_transfer *t)
    {
        wcid_usb_take_over(t);
        wcid_usb_take_over(&rx_turn);
    }
    ~completion_turn() { wcid_usb_hand_over(&rx_turn); }
    completion_turn(const completion_turn &) = delete;
    completion_turn &operator=(const completion_turn &) = delete;
};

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
    if (slot.connection->rx_stopping) {
        slot.state = RX_GONE;
        return;
    }
    rx_endpoint &ep = *slot.endpoint;
    ep.failures++;
    ep.retry_at = now_ms() + WCID_RX_RETRY_MS;
    slot.state = RX_PARKED;
    slot.connection->rx_attention = true;
}

// A transfer leaves the ring because the reader is gone.
void lost(rx_slot &slot)
{
    slot.state = RX_GONE;
    wcid_connection &c = *slot.connection;
    if (!c.rx_stopping) {
        c.rx_lost++;
        c.rx_attention = true;
    }
}

// Puts a transfer (back) on the bus.  A submission the bus refuses is
// retried like a failed transfer, unless the reader is gone.  Returns
// libusb's answer.
int submit(rx_slot &slot)
{
    if (slot.connection->rx_stopping) {
        slot.state = RX_GONE;
        return 0;
    }
    slot.clears_at_submit.store(slot.endpoint->clears.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
    wcid_usb_hand_over(slot.transfer);
    int rc = wcid_submit_transfer(slot.transfer);
    if (rc == 0)
        return 0;
    // A refusal that comes back at every retry (an endpoint the device does
    // not have) is worth one line per connection, not one per transfer.
    const uint32_t way = 1u << std::min(std::max(-rc, 0), 31);
    const bool first = rc == LIBUSB_ERROR_NO_DEVICE
                           ? !slot.connection->rx_gone_logged.exchange(true)
                           : (slot.endpoint->refusals_logged.fetch_or(way) & way) == 0;
    if (first)
        vantrel_log("error libusb_submit_transfer : %s\n", libusb_strerror(rc));
    if (rc == LIBUSB_ERROR_NO_DEVICE)
        lost(slot);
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
        if (!slot.connection->rx_stopping)
            vantrel_log("%s", cancelled_line);
        lost(slot);
        break;
    case LIBUSB_TRANSFER_NO_DEVICE:
        lost(slot); // the manager's presence check closes the reader
        break;
    case LIBUSB_TRANSFER_STALL:
        // The endpoint stays halted, and delivers nothing, until the host
        // clears the halt; that is a synchronous request, which libusb
        // refuses inside event handling, so the manager does it.  A transfer
        // submitted before the last clear fails for the halt already cleared.
        if (slot.clears_at_submit == slot.endpoint->clears)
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

// A whole message of `c`, `count` bytes at `bytes`, routed by the identity
// the connection was opened under.
void message_complete(wcid_connection &c, uint8_t *bytes, int32_t count)
{
    if (c.pid == WCID_PID_BOOT) {
        if (count <= WCID_BOOT_REPLY_SIZE)
            wcid_boot_reply_store(c, bytes, count);
        return;
    }
    uint8_t type = 0;
    uint8_t *data_p = bytes;
    int32_t length = count;
    if (rfid_data_analysis(&type, &data_p, &length) == -1)
        return;
    wcid_deliver_frame(type, data_p, length);
}

// Puts a completed transfer back on the bus, or holds it while the host lags.
// The boot loader's replies do not go to the host's queue: its data ring
// keeps going.
void resubmit(rx_slot &slot)
{
    wcid_connection &c = *slot.connection;
    if (!c.rx_stopping && wcid_deliver_full() &&
        (slot.endpoint->address != WCID_EP_DATA_IN || c.pid != WCID_PID_BOOT)) {
        slot.state = RX_HELD;
        c.rx_attention = true;
        return;
    }
    submit(slot);
}

} // namespace

void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t)
{
    const completion_turn turn(t);
    slot_of(t).connection->rx_events.fetch_add(1, std::memory_order_relaxed);
    wcid_capture_completed(t);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        not_completed(t, "LIBUSB_TRANSFER_CANCELLED\n");
        return;
    }
    slot_of(t).endpoint->failures = 0;
    wcid_connection &c = *slot_of(t).connection;
    const int32_t n = packet_length(t);
    if (n < WCID_PACKET_SIZE && c.rx_count == 0 && !c.rx_overflow) {
        // A message of one packet, the common case: read where it landed.
        message_complete(c, t->buffer, n);
        resubmit(slot_of(t));
        return;
    }
    if (n > 0) {
        if (!c.rx_overflow && c.rx_count + n <= WCID_RX_BUF_SIZE) {
            std::memcpy(c.rx_buf + c.rx_count, t->buffer, n);
            c.rx_count += n;
        } else {
            c.rx_overflow = true;
        }
    }
    if (n < WCID_PACKET_SIZE) {
        // A message larger than any frame is dropped whole.
        if (!c.rx_overflow)
            message_complete(c, c.rx_buf, c.rx_count);
        c.rx_count = 0;
        c.rx_overflow = false;
    }
    resubmit(slot_of(t));
}

void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t)
{
    const completion_turn turn(t);
    slot_of(t).connection->rx_events.fetch_add(1, std::memory_order_relaxed);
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

int32_t rx_start(wcid_connection &c, rx_endpoint &ep, libusb_transfer_cb_fn handler)
{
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
        rx_slot &slot = c.rx_slots[c.rx_slot_count++];
        libusb_fill_bulk_transfer(t, c.handle, ep.address, buf, WCID_PACKET_SIZE, handler, &slot,
                                  0);
        t->actual_length = 0;
        slot.transfer = t;
        slot.endpoint = &ep;
        slot.connection = &c;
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

int pending_count(const wcid_connection &c)
{
    int n = 0;
    for (int i = 0; i < c.rx_slot_count; i++)
        n += c.rx_slots[i].state == RX_PENDING;
    return n;
}

} // namespace

int32_t wcid_rx_start_data(wcid_connection &c)
{
    return rx_start(c, c.rx_endpoints[0], wcid_rx_data_cb);
}

int32_t wcid_rx_start_debug(wcid_connection &c)
{
    return rx_start(c, c.rx_endpoints[1], wcid_rx_debug_cb);
}

int wcid_rx_service(wcid_connection &c)
{
    if (!c.rx_attention.exchange(false))
        return WCID_EVENT_WAIT_MS; // every transfer is on the bus
    libusb_device_handle *const handle = c.handle;
    rx_slot *const rx_slots = c.rx_slots;
    const int rx_slot_count = c.rx_slot_count;
    int wait_ms = WCID_EVENT_WAIT_MS;
    bool again = false; // something is left for the next service
    // Transfers held back while the host lagged go back once it caught up;
    // the delivery thread wakes the event handling then.
    bool held = false;
    bool parked = false;
    for (int i = 0; i < rx_slot_count; i++) {
        held |= rx_slots[i].state == RX_HELD;
        parked |= rx_slots[i].state == RX_PARKED;
    }
    // Transfers that left the ring with the reader gone: the reader leaves
    // libusb's device list a moment later, and with no transfer pending no
    // event would end the next pass before its full wait.  The presence check
    // comes again soon instead.
    if (c.rx_lost > 0) {
        wait_ms = std::min(wait_ms, WCID_RX_RETRY_MS);
        again = true;
    }
    if (held && wcid_deliver_full()) {
        again = true;
    } else if (held) {
        for (int i = 0; i < rx_slot_count; i++) {
            uint8_t expected = RX_HELD;
            if (rx_slots[i].state.compare_exchange_strong(expected, RX_PENDING))
                submit(rx_slots[i]);
        }
    }
    const int64_t now = parked ? now_ms() : 0;
    for (rx_endpoint &ep : c.rx_endpoints) {
        if (ep.failures >= WCID_RX_FAIL_LIMIT) {
            vantrel_log("wcid endpoint 0x%02x keeps failing\n", ep.address);
            c.rx_attention = true;
            return -1;
        }
        if (ep.halted.exchange(false)) {
            int rc = wcid_clear_halt(handle, ep.address);
            ep.clears++;
            if (rc != 0)
                vantrel_log("error libusb_clear_halt : %s\n", libusb_strerror(rc));
        }
        if (!parked)
            continue;
        bool ep_parked = false;
        for (int i = 0; i < rx_slot_count; i++)
            ep_parked |= rx_slots[i].endpoint == &ep && rx_slots[i].state == RX_PARKED;
        if (!ep_parked)
            continue;
        again = true;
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
    if (again)
        c.rx_attention = true;
    return wait_ms;
}

bool wcid_rx_reader_lost(const wcid_connection &c)
{
    return c.rx_lost > 0;
}

uint32_t wcid_rx_events(const wcid_connection &c)
{
    return c.rx_events.load(std::memory_order_relaxed);
}

bool wcid_rx_stop(wcid_connection &c)
{
    // The completions run in here: lines they log wait until the drain is over.
    vantrel_hold_scope hold;
    c.rx_stopping = true;
    rx_slot *const rx_slots = c.rx_slots;
    // One pass of event handling reaps only a few dozen transfers: keep going
    // until all are back, within a bound that only a broken bus reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    timeval tv{0, 100 * 1000};
    int pending;
    while ((pending = pending_count(c)) > 0 && std::chrono::steady_clock::now() < deadline) {
        // Transfers that have already ended (an unplug fails them all) need
        // no cancellation: collect them first, and cancel only what is still
        // on the bus.
        timeval now{0, 0};
        wcid_handle_events(&now);
        if (pending_count(c) < pending)
            continue;
        for (int i = 0; i < c.rx_slot_count; i++) {
            if (rx_slots[i].state == RX_PENDING)
                libusb_cancel_transfer(rx_slots[i].transfer); // not in flight: no effect
        }
        wcid_handle_events(&tv);
    }
    if (pending > 0) // freeing a transfer still on the bus would be worse than leaking it
        vantrel_log("wcid_rx_stop: %d transfers did not complete\n", pending);
    for (int i = 0; i < c.rx_slot_count; i++) {
        rx_slot &slot = rx_slots[i];
        if (slot.transfer && slot.state != RX_PENDING) {
            std::free(slot.transfer->buffer);
            libusb_free_transfer(slot.transfer);
            slot.transfer = nullptr;
            slot.state = RX_GONE;
        }
    }
    if (pending > 0)
        return false; // the slots of those transfers stay theirs
    c.rx_slot_count = 0;
    return true;
}
