// The USB link's internal interface: the connection manager, the receive
// path, the bulk writers and the boot-mode reply channel.  Only this module
// touches libusb.
#ifndef VANTREL_WCID_H
#define VANTREL_WCID_H

#include <cstdint>

#include <libusb.h>

#include "vantrel.h"

constexpr uint16_t WCID_VID = 0x2E3C;
constexpr uint16_t WCID_PID_BOOT = 0x2330;
constexpr uint16_t WCID_PID_RUN1 = 0x2331;
constexpr uint16_t WCID_PID_RUN2 = 0x2332;
constexpr int WCID_INTERFACE = 0;

constexpr unsigned char WCID_EP_DATA_OUT = 0x01;
constexpr unsigned char WCID_EP_DATA_IN = 0x81;
constexpr unsigned char WCID_EP_DEBUG_OUT = 0x02;
constexpr unsigned char WCID_EP_DEBUG_IN = 0x82;
constexpr int WCID_PACKET_SIZE = 64;

constexpr int WCID_RX_TRANSFERS = 100;  // per IN endpoint
constexpr int WCID_RX_BUF_SIZE = 65536; // one reassembled data-channel message
constexpr int WCID_BOOT_REPLY_SIZE = 64;
// A receive transfer that ends in a bus error goes back on the bus after
// this pause; an endpoint whose transfers fail this many times in a row,
// with no good packet in between, makes the manager reopen the reader.
constexpr int WCID_RX_RETRY_MS = 20;
constexpr int WCID_RX_FAIL_LIMIT = 3 * WCID_RX_TRANSFERS;
// The longest pass of event handling (libusb's own default).
constexpr int WCID_EVENT_WAIT_MS = 60 * 1000;

// One diagnostic line on standard output (printf format), flushed at once.
void wcid_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// --- connection manager (wcid_manager.cpp) ---
void wcid_usb_init();
void wcid_usb_exit();
int32_t wcid_device_open();
int32_t wcid_device_check();
void wcid_device_close();
// The open device handle, or null.  Writers read it under the write lock.
libusb_device_handle *wcid_handle();
wcid_frame_cb wcid_frame_callback();
wcid_debug_cb wcid_debug_callback();

// True on a thread that is running one of the host's callbacks right now.
bool wcid_in_host_callback();
// True in a child process forked while the manager ran: the reader and the
// manager belong to the parent, and every call here fails at once.
bool wcid_forked_child();

// --- receive path (wcid_rx.cpp) ---
// The completion handlers of the data (0x81) and debug (0x82) rings; libusb
// calls them on the thread that handles events.
void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t);
void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t);
int32_t wcid_rx_start_data();
int32_t wcid_rx_start_debug();
// Called by the manager between passes of event handling, never from inside
// them: clears the halt of a stalled endpoint and puts transfers that failed
// back on the bus, at most every WCID_RX_RETRY_MS.  Returns how long the next
// pass of event handling may wait, in milliseconds, or -1 when an endpoint
// keeps failing with nothing good in between and the reader must be reopened.
int wcid_rx_service(libusb_device_handle *handle);
// Cancels every receive transfer still pending, handles events until all
// have completed, and frees them with their buffers.  Cancels again on every
// pass, since a completion running on a writer's thread may resubmit after
// the first cancellation.  Transfers still on the bus after the bound are
// left allocated (and reported); all others are freed.
void wcid_rx_stop();
// Forgets any partial message and any untaken boot reply; called when a
// new connection begins.
void wcid_rx_reset();

// --- bulk writers (wcid_write.cpp) ---
// Held by every writer for a whole call, and by the manager while it changes
// the handle (open, close); writers that come meanwhile find no reader.
void wcid_write_lock();
void wcid_write_unlock();

// --- boot-mode reply channel (wcid_boot_io.cpp) ---
// Boot reply buffer: the latest data-channel message while the boot loader
// is connected, stored by the receive path (at most 64 bytes).
void wcid_boot_reply_store(const uint8_t *bytes, int32_t count);
// Forgets an untaken reply.
void wcid_boot_reply_clear();
// When the reply holds at least `count` bytes: copies its first bytes, as
// many as it has but at most `capacity` (at least `count`), empties it and
// returns how many it copied.  Otherwise 0, and the reply stays.
uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count, uint8_t capacity);
// The YMODEM sender's hooks (ym_send_hook, ym_recv_hook).  The read sleeps
// until the receive path publishes a reply, for up to `timeout_ms`; a
// `capacity` below `count` copies exactly `count` bytes.
int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t timeout_ms);
int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity = 0);

#endif
