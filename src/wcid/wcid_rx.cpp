// Receive path.
//
// 100 bulk transfers of 64 bytes stay pending on each IN endpoint.  On the
// data channel (0x81) packets are joined into messages: a message ends with
// the first packet shorter than 64 bytes, a zero-length packet included.
// While the boot loader is connected each message becomes the latest boot
// reply; otherwise it is decoded as a command frame for the host.  Every
// debug-channel packet (0x82) goes to the host as it comes.
//
// The completion handlers run on whichever thread handles libusb events;
// libusb lets only one do so at a time, so the message buffer needs no lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/frame.h"
#include "wcid.h"

namespace
{

// The rings of both endpoints.  Transfers are freed only by wcid_rx_stop(),
// after every one has left the bus, so cancelling never races a free.
libusb_transfer *rx_transfers[2 * WCID_RX_TRANSFERS];
int rx_transfer_count = 0;
std::atomic<int> rx_pending{0};
// Set while the rings are being drained: completions no longer resubmit.
std::atomic<bool> rx_stopping{false};

uint8_t rx_buf[WCID_RX_BUF_SIZE];
int32_t rx_count = 0;
// Set when a message outgrew rx_buf; the rest of it is skipped up to its end.
bool rx_overflow = false;

thread_local bool in_host_callback = false;

struct callback_scope {
    callback_scope() { in_host_callback = true; }
    ~callback_scope() { in_host_callback = false; }
};

void resubmit(libusb_transfer *t)
{
    if (rx_stopping) {
        rx_pending--;
        return;
    }
    int rc = libusb_submit_transfer(t);
    if (rc != 0) {
        wcid_log("error libusb_submit_transfer : %s\n", libusb_strerror(rc));
        rx_pending--; // it has left the ring
    }
}

// The bytes a completed transfer holds.  The device decides actual_length;
// never trust it past the 64-byte buffer.
int32_t packet_length(const libusb_transfer *t)
{
    return t->actual_length < 0 ? 0 : std::min<int32_t>(t->actual_length, WCID_PACKET_SIZE);
}

// A transfer that ended in any status but completed leaves the ring; it is
// freed by wcid_rx_stop().  Closing cancels the whole ring on purpose: only a
// cancellation nobody asked for is worth a line.
void leave_ring(const libusb_transfer *t, const char *cancelled_line)
{
    if (t->status == LIBUSB_TRANSFER_CANCELLED && !rx_stopping)
        wcid_log("%s", cancelled_line);
    rx_pending--;
}

void message_complete()
{
    if (rx_overflow)
        return; // the message was larger than any frame; dropped whole
    if (wcid_device_connect_state() == WCID_PID_BOOT) {
        if (rx_count <= WCID_BOOT_REPLY_SIZE)
            wcid_boot_reply_store(rx_buf, rx_count);
        return;
    }
    uint8_t type = 0;
    uint8_t *data_p = rx_buf;
    int32_t length = rx_count;
    if (rfid_data_analysis(&type, &data_p, &length) == -1)
        return;
    wcid_frame_cb cb = wcid_frame_callback();
    if (cb) {
        callback_scope scope;
        cb(type, data_p, length);
    }
}

void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t)
{
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        leave_ring(t, "LIBUSB_TRANSFER_CANCELLED\n");
        return;
    }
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
    resubmit(t);
}

void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t)
{
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        leave_ring(t, "debug LIBUSB_TRANSFER_CANCELLED\n");
        return;
    }
    const int32_t n = packet_length(t);
    wcid_debug_cb cb = wcid_debug_callback();
    if (n > 0 && cb) {
        callback_scope scope;
        cb(t->buffer, n);
    }
    resubmit(t);
}

int32_t rx_start(unsigned char endpoint, libusb_transfer_cb_fn handler)
{
    rx_stopping = false;
    for (int i = 0; i < WCID_RX_TRANSFERS; i++) {
        libusb_transfer *t = libusb_alloc_transfer(0);
        if (!t)
            return LIBUSB_ERROR_NO_MEM;
        auto *buf = static_cast<unsigned char *>(std::calloc(1, WCID_PACKET_SIZE));
        if (!buf) {
            libusb_free_transfer(t);
            return LIBUSB_ERROR_NO_MEM;
        }
        libusb_fill_bulk_transfer(t, wcid_handle(), endpoint, buf, WCID_PACKET_SIZE, handler,
                                  nullptr, 0);
        t->actual_length = 0;
        int rc = libusb_submit_transfer(t);
        if (rc != 0) {
            std::free(buf);
            libusb_free_transfer(t);
            return rc;
        }
        rx_transfers[rx_transfer_count++] = t;
        rx_pending++;
    }
    return 0;
}

} // namespace

bool wcid_in_host_callback()
{
    return in_host_callback;
}

void wcid_rx_reset()
{
    rx_count = 0;
    rx_overflow = false;
    wcid_boot_reply_clear();
}

int32_t wcid_rx_start_data()
{
    return rx_start(WCID_EP_DATA_IN, wcid_rx_data_cb);
}

int32_t wcid_rx_start_debug()
{
    return rx_start(WCID_EP_DEBUG_IN, wcid_rx_debug_cb);
}

void wcid_rx_stop()
{
    rx_stopping = true;
    for (int i = 0; i < rx_transfer_count; i++)
        libusb_cancel_transfer(rx_transfers[i]); // not pending: no effect
    // One pass of event handling reaps only a few dozen transfers: keep going
    // until all are back, within a bound that only a broken bus reaches.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    timeval tv{0, 100 * 1000};
    while (rx_pending > 0 && std::chrono::steady_clock::now() < deadline)
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    if (rx_pending > 0) {
        // Freeing a transfer still on the bus would be worse than leaking it.
        wcid_log("wcid_rx_stop: %d transfers did not complete\n", rx_pending.load());
    } else {
        for (int i = 0; i < rx_transfer_count; i++) {
            std::free(rx_transfers[i]->buffer);
            libusb_free_transfer(rx_transfers[i]);
        }
    }
    rx_transfer_count = 0;
    rx_pending = 0;
}
