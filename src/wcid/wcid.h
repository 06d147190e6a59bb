// The USB link's internal interface: the connection manager, the receive
// path, the bulk writers and the boot-mode reply channel.  Only this module
// touches libusb.
#ifndef VANTREL_WCID_H
#define VANTREL_WCID_H

#include <cstdint>
#include <string>

#include <libusb.h>

#include "vantrel.h"
#include "wcid/wcid_state.h"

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
// The packet size of a high-speed bulk endpoint; the reader still sends at
// most WCID_PACKET_SIZE bytes a packet there.
constexpr int WCID_PACKET_SIZE_HIGH = 512;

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
// Undelivered bytes at which the receive path holds its transfers back, and
// the level the host must bring them down to before they go back on the bus.
constexpr size_t WCID_DELIVER_HIGH = 1024 * 1024;
constexpr size_t WCID_DELIVER_LOW = WCID_DELIVER_HIGH / 2;
// While transfers are held back, the manager looks at the queue this often.
constexpr int WCID_DELIVER_POLL_MS = 5;

// --- failure reasons (wcid_error.cpp) ---
// Sets the calling thread's reason (wcid_last_error()) and returns `result`.
int32_t wcid_fail(int32_t reason, int32_t result = -1);
// The reason a libusb error code stands for: ACCESS, BUSY, NO_DRIVER, ...
int32_t wcid_reason_of_libusb(int rc);
// Why a caller can't use the link right now (not open, stopping, a fork).
int32_t wcid_link_refusal(const wcid_link &s);

// --- finding and opening the reader (wcid_open.cpp) ---
// Opens the first reader that can be opened and claimed, boot loader first,
// among the ones the host chose (wcid_reader_select()): WCID_OK with the
// handle and its product ID, or why none could be.
int32_t wcid_open_reader(libusb_device_handle **handle, uint16_t *pid);
// The manager closed the reader it had opened.
void wcid_open_closed();
// Counts the host's choices: the manager looks whether the open reader is
// still chosen when it changes.
uint32_t wcid_choice_generation();
bool wcid_open_still_chosen();
// fw_update_send() is about to restart the open reader into its boot loader:
// when it is the reader chosen by serial number, its boot loader is followed
// at its port (opened without a serial number) until the update ends or the
// chosen serial number is back.
void wcid_open_restarting();
// The firmware update ended: a boot loader is no longer followed.
void wcid_open_update_ended();
// What the library stores, matches and reports of a string a device sent
// (`length` bytes as libusb read them; negative: none): up to the first NUL,
// with every byte that is not printable ASCII (control characters, DEL,
// anything from 0x80) as '?'.  Never longer than what it was given.
std::string wcid_device_string(const unsigned char *bytes, int length);

// --- connection manager (wcid_manager.cpp) ---
// libusb's default context; 0 or libusb's error code.
int wcid_usb_init();
void wcid_usb_exit();
int32_t wcid_device_open();
int32_t wcid_device_check();
void wcid_device_close();
// The open device handle, or null.  Writers read it under the write lock.
libusb_device_handle *wcid_handle();
// Wakes the manager's event handling, when it has a context.
void wcid_manager_wake();
wcid_frame_cb wcid_frame_callback();
wcid_debug_cb wcid_debug_callback();

// --- delivery to the host (wcid_deliver.cpp) ---
// Starts the delivery thread (init); false when it can't be created.
bool wcid_deliver_start();
// Delivers everything queued, then ends and joins the thread (stop, after the
// manager ended).
void wcid_deliver_stop();
// From the receive path: copies one frame's payload or one debug packet into
// the queue; dropped when no callback of its kind is registered.
void wcid_deliver_frame(uint8_t type, const uint8_t *payload, int32_t length);
void wcid_deliver_debug(const uint8_t *bytes, int32_t length);
// From the manager: the link opened (state = the product ID) or closed
// (state -1, with the reason), for the host's link callback.
void wcid_deliver_link(int32_t state, int32_t reason);
// True from WCID_DELIVER_HIGH undelivered bytes until the host has brought
// them down to WCID_DELIVER_LOW: the receive path holds its transfers back.
bool wcid_deliver_full();
// True on the delivery thread, where the host's callbacks run.
bool wcid_on_delivery_thread();
void wcid_deliver_fork_lock();
void wcid_deliver_fork_unlock();

// --- receive path (wcid_rx.cpp) ---
// The completion handlers of the data (0x81) and debug (0x82) rings; libusb
// calls them on the thread that handles events.
void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t);
void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t);
int32_t wcid_rx_start_data();
int32_t wcid_rx_start_debug();
// Called by the manager between passes of event handling, never from inside
// them: clears the halt of a stalled endpoint, puts transfers that failed
// back on the bus, at most every WCID_RX_RETRY_MS, and those held back for the
// host once it has caught up.  Returns how long the next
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

// --- the capture file (wcid_capture.cpp) ---
// libusb_submit_transfer(), libusb_bulk_transfer() and libusb_clear_halt(),
// recorded in the capture while one runs.
int wcid_submit_transfer(libusb_transfer *t);
int wcid_bulk_transfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data,
                       int length, int *transferred, unsigned int timeout);
int wcid_clear_halt(libusb_device_handle *handle, unsigned char endpoint);
// A receive transfer completed (first thing in its handler).
void wcid_capture_completed(const libusb_transfer *t);
// Starts the capture VANTREL_CAPTURE names, on the process's first init.
void wcid_capture_from_env();

// --- bulk writers (wcid_write.cpp) ---
// Held by every writer for a whole call, and by the manager while it changes
// the handle (open, close).  Writers take it only while the link is open; a
// close begins (WCID_CLOSING) before the manager takes it, so a host writing
// in a loop cannot keep it from the close.
void wcid_write_lock();
void wcid_write_unlock();
// The data-channel writer for the firmware update, which owns the channel
// while it runs: the same as wcid_data_write(), but refused only once a stop
// has begun or the session has changed.
int32_t wcid_update_write(const uint8_t *data, uint16_t length, uint8_t end_flag, uint32_t session);
// device_cmd_send() for the firmware update.
int32_t wcid_update_cmd_send(uint8_t command, uint32_t session);

// --- boot-mode reply channel (wcid_boot_io.cpp) ---
// Boot reply buffer: the latest data-channel message while the boot loader
// is connected, stored by the receive path (at most 64 bytes).  CANs that
// come while the untaken reply holds only CANs are kept behind them, so that
// a cancel sent as two messages is seen whole.
void wcid_boot_reply_store(const uint8_t *bytes, int32_t count);
// Forgets an untaken reply.
void wcid_boot_reply_clear();
// When the reply holds at least `count` bytes: copies its first bytes, as
// many as it has but at most `capacity` (at least `count`), empties it and
// returns how many it copied.  Otherwise 0, and the reply stays.
uint8_t wcid_boot_reply_take(uint8_t *out, uint8_t count, uint8_t capacity);
// Wakes a read that waits, so that it sees a stop at once.
void wcid_boot_wake();
// The firmware update of `session` begins and ends: the hooks refuse (with
// YM_IO_ABORT) once that session is over or a stop has begun.
void wcid_boot_begin(uint32_t session);
void wcid_boot_end();
// The YMODEM sender's hooks (ym_send_hook, ym_recv_hook).  The read sleeps
// until the receive path publishes a reply, for up to `timeout_ms`; a
// `capacity` below `count` copies exactly `count` bytes.  Both return
// YM_IO_ABORT, at once, when the link is stopping or stopped.
int32_t wcid_boot_write(const uint8_t *bytes, int32_t count, int32_t timeout_ms);
int32_t wcid_boot_read(uint8_t *buffer, int32_t count, int32_t timeout_ms, int32_t capacity = 0);
void wcid_boot_fork_lock();
void wcid_boot_fork_unlock();

#endif
