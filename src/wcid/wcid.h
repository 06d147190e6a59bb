// The USB link's internal interface: the connection manager, the receive
// path, the bulk writers, the boot-mode reply channel and the firmware
// update.  Only this module touches libusb.  One connection's state is one
// wcid_connection, one update's one wcid_fw_update; the state of the whole
// process and its locks are listed in wcid_registry.h.
#ifndef VANTREL_WCID_H
#define VANTREL_WCID_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include <libusb.h>

#include "vantrel.h"
#include "wcid/wcid_registry.h"
#include "wcid/wcid_state.h"
#include "ymodem/ymodem.h"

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
// The hold: from WCID_DELIVER_HIGH payload bytes or WCID_DELIVER_HIGH_ITEMS
// frames and debug packets waiting for the host, the receive path holds its
// transfers back, until the host has brought both down to the low marks.
constexpr size_t WCID_DELIVER_HIGH = 1024 * 1024;
constexpr size_t WCID_DELIVER_LOW = WCID_DELIVER_HIGH / 2;
constexpr size_t WCID_DELIVER_HIGH_ITEMS = 8192;
constexpr size_t WCID_DELIVER_LOW_ITEMS = WCID_DELIVER_HIGH_ITEMS / 2;
// While items keep coming pass after pass of event handling, a sleeping
// delivery thread is signalled once this many wait, or after this many passes.
// Each wake-up of it costs about a thread switch and two futex calls; on a
// reader streaming one frame per 0.5 ms the passes bound a frame's wait to
// about 16 ms, and a stream's end (a quiet pass) sends what waits at once.
constexpr size_t WCID_DELIVER_BATCH = 128;
constexpr int WCID_DELIVER_PASSES = 32;
// The pass of event handling that follows one which brought items waits no
// longer than this, so that a stream's last items go out and its end is seen.
constexpr int WCID_DELIVER_SHORT_PASS_MS = 1;

// --- one connection ---
// Where a receive transfer is.  Only a pending one is on the bus.
enum wcid_rx_slot_state : uint8_t {
    RX_PENDING, // submitted, or its completion handler is running
    RX_PARKED,  // failed on the bus; the manager puts it back after a pause
    RX_HELD,    // completed while the host lags behind; back once it caught up
    RX_GONE,    // left the ring (cancelled, no device, stopping)
};

struct wcid_rx_endpoint {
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
    // Counts the halts cleared.  Every transfer queued behind a halt fails
    // with a stall; only one submitted since the last clear tells of a new
    // halt, so one halt is cleared once.
    std::atomic<uint32_t> clears{0};
};

struct wcid_connection;

// One receive transfer of a ring; the transfer's user data.
struct wcid_rx_slot {
    libusb_transfer *transfer = nullptr;
    wcid_rx_endpoint *endpoint = nullptr;
    wcid_connection *connection = nullptr;
    std::atomic<uint8_t> state{RX_GONE};
    std::atomic<uint32_t> clears_at_submit{0}; // its endpoint's clears when submitted
};

// Everything of one open reader, from the open that makes it to the end of
// the close that drained its receive rings; freed when the last user (an
// update waiting for a boot reply, say) lets go of it.  The manager
// publishes it as the open connection (wcid_connection_now()) under the
// write lock.
struct wcid_connection {
    // Fixed from the open on: the handle, the identity it was opened under,
    // and where the reader sits on the bus.
    libusb_device_handle *handle = nullptr;
    uint16_t pid = 0;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string port;   // "1-4.2"
    std::string serial; // empty: none, or not readable

    // The receive rings of both IN endpoints (wcid_rx.cpp).  Transfers are
    // freed only by wcid_rx_stop(), once they have left the bus, so
    // cancelling never races a free.
    wcid_rx_endpoint rx_endpoints[2] = {{WCID_EP_DATA_IN}, {WCID_EP_DEBUG_IN}};
    wcid_rx_slot rx_slots[2 * WCID_RX_TRANSFERS];
    int rx_slot_count = 0;
    // Set while the rings are being drained: completions no longer resubmit.
    std::atomic<bool> rx_stopping{false};
    // Set once a submission found the reader gone.  On a real bus an unplug
    // first fails every pending transfer with a transmission error; their
    // retries then each meet the missing device, which is worth one line,
    // not one for each transfer of the ring.
    std::atomic<bool> rx_gone_logged{false};
    // Raised by the handlers when a transfer parks, is held or leaves the
    // ring, or an endpoint halts: the next service looks at the rings.
    std::atomic<bool> rx_attention{false};
    // Transfers that left the ring with the reader gone.
    std::atomic<int> rx_lost{0};
    // Counts the completions of both rings.
    std::atomic<uint32_t> rx_events{0};
    // The data-channel message being joined from its packets.  Only the
    // thread that runs completions touches it: libusb runs one at a time.
    uint8_t rx_buf[WCID_RX_BUF_SIZE];
    int32_t rx_count = 0;
    // Set when a message outgrew rx_buf; the rest of it is skipped up to its end.
    bool rx_overflow = false;

    // The boot loader's latest reply (wcid_boot_io.cpp): the latest
    // data-channel message while the boot identity is open, stored by the
    // receive path, taken by the update.  `closed`: the close has begun; a
    // read waiting here goes on to the next connection.
    vantrel_mutex boot_reply_lock;
    std::condition_variable boot_reply_arrived; // with boot_reply_lock
    uint8_t boot_reply[WCID_BOOT_REPLY_SIZE] GUARDED_BY(boot_reply_lock) = {};
    uint8_t boot_reply_len GUARDED_BY(boot_reply_lock) = 0;
    bool closed GUARDED_BY(boot_reply_lock) = false;

    // When the pause after the latest chunk written ends (wcid_write.cpp).
    std::chrono::steady_clock::time_point pause_end GUARDED_BY(wcid_write_lock);
};

// The open connection, or null: the manager sets it (open) and clears it
// (close) with the write lock and the link lock held; this copies it under
// the link lock.
std::shared_ptr<wcid_connection> wcid_connection_now();
// The same for a writer, which holds the write lock while it uses it.
wcid_connection *wcid_connection_locked() REQUIRES(wcid_write_lock);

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
// connection's handle, identity, bus place, port and serial set, or why none
// could be.
int32_t wcid_open_reader(wcid_connection &c);
// Counts the host's choices: the manager looks whether the open reader is
// still chosen when it changes.
uint32_t wcid_choice_generation();
bool wcid_open_still_chosen();
// fw_update_send() is about to restart the open reader into its boot loader:
// when it is the reader chosen by serial number, its boot loader is followed
// at its port (opened without a serial number) until the update ends or the
// chosen serial number is back.  `session`: the init the update began in.
void wcid_open_restarting(uint32_t session);
// The firmware update of `session` ended: the boot loader it followed is no
// longer followed (one that a later update follows still is).
void wcid_open_update_ended(uint32_t session);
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
// One pass of libusb's event handling on the default context, at most `tv`
// long.  Lines logged meanwhile reach the host's log callback afterwards.
// Passes that fail are logged once, when they begin to fail.
void wcid_handle_events(timeval *tv);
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
// The manager, after each pass of event handling: signals a sleeping delivery
// thread that items wait for, unless items keep coming and the batch is not
// complete yet.  Returns true when this pass brought items: the next pass
// must then be short (WCID_DELIVER_SHORT_PASS_MS), so that a quiet one ends
// the stream before a long wait.
bool wcid_deliver_pass_end();
// Signals a sleeping delivery thread that items wait for, whatever came
// before (the close, once the rings have drained).
void wcid_deliver_flush();
// True from a high mark until the host has brought the store down to both low
// marks (see WCID_DELIVER_HIGH): the receive path holds its transfers back.
// Once it ends, the delivery thread wakes the manager's event handling.
bool wcid_deliver_full();
// True on the delivery thread, where the host's callbacks run.
bool wcid_on_delivery_thread();
// In a forked child, with the delivery lock held: no link callback runs
// here, unless on the very thread that forked.
void wcid_deliver_forked_child() REQUIRES(wcid_delivery_lock);

// --- receive path (wcid_rx.cpp) ---
// The completion handlers of the data (0x81) and debug (0x82) rings; libusb
// calls them on the thread that handles events.
void LIBUSB_CALL wcid_rx_data_cb(libusb_transfer *t);
void LIBUSB_CALL wcid_rx_debug_cb(libusb_transfer *t);
int32_t wcid_rx_start_data(wcid_connection &c);
int32_t wcid_rx_start_debug(wcid_connection &c);
// Called by the manager between passes of event handling, never from inside
// them: clears the halt of a stalled endpoint (once per halt: the transfers
// queued behind it fail too), puts transfers that failed back on the bus, at
// most every WCID_RX_RETRY_MS, and those held back for the host once it has
// caught up.  Looks at the rings only when a handler asked for it, so a pass
// where every transfer simply completed costs nothing here.  Returns how long
// the next pass of event handling may wait, in milliseconds, or -1 when an
// endpoint keeps failing with nothing good in between and the reader must be
// reopened.
int wcid_rx_service(wcid_connection &c);
// True once a transfer of `c` found the reader gone: the manager's presence
// check is due.
bool wcid_rx_reader_lost(const wcid_connection &c);
// Counts the completions of both rings of `c` (it wraps): a pass of event
// handling that left it unchanged brought nothing of the rings.
uint32_t wcid_rx_events(const wcid_connection &c);
// Cancels every receive transfer still pending, handles events until all
// have completed, and frees them with their buffers.  Cancels again on every
// pass, since a completion running on a writer's thread may resubmit after
// the first cancellation.  Transfers still on the bus after the bound are
// left allocated (and reported), and false is returned: then `c` must never
// be freed, since a late completion would still find it.
bool wcid_rx_stop(wcid_connection &c);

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
// wcid_write_lock (wcid_registry.h) is held by every writer for a whole
// call, and by the manager while it changes the handle (open, close).
// Writers take it only while the link is open; a close begins
// (WCID_CLOSING) before the manager takes it, so a host writing in a loop
// cannot keep it from the close.
// The data-channel writer for the firmware update, which owns the channel
// while it runs: the same as wcid_data_write(), but refused only once a stop
// has begun or the session has changed.
int32_t wcid_update_write(const uint8_t *data, uint16_t length, uint8_t end_flag, uint32_t session);
// device_cmd_send() for the firmware update.
int32_t wcid_update_cmd_send(uint8_t command, uint32_t session);

// --- firmware update (wcid_update.cpp) ---
// One fw_update_send(): everything of it, owned by that call.  The channel
// is its own while the link's update is on and its session is the link's;
// its hooks check that before every step.
struct wcid_fw_update {
    uint32_t session = 0; // the init it began in
    // The host cancelled it: seen by its hooks, kept once seen.
    bool cancelled = false;
    // The closing header is out: from now on a cancel lets the boot
    // loader's answer come, and no CAN follows it.
    bool closing = false;
    ym_session ym; // the YMODEM sender's state; its hooks get this value
};

// --- boot-mode reply channel (wcid_boot_io.cpp) ---
// The connection's boot reply (at most 64 bytes), stored by the receive
// path.  CANs that come while the untaken reply holds only CANs are kept
// behind them, so that a cancel sent as two messages is seen whole.
void wcid_boot_reply_store(wcid_connection &c, const uint8_t *bytes, int32_t count);
// Forgets an untaken reply.
void wcid_boot_reply_clear(wcid_connection &c);
// When the reply holds at least `count` bytes: copies its first bytes, as
// many as it has but at most `capacity` (at least `count`), empties it and
// returns how many it copied.  Otherwise 0, and the reply stays.
uint8_t wcid_boot_reply_take(wcid_connection &c, uint8_t *out, uint8_t count, uint8_t capacity);
// The close has begun: a read waiting on `c` goes on to the next connection.
void wcid_boot_reply_closed(wcid_connection &c);
// Wakes a read that waits, so that it sees a stop or a cancel at once.
void wcid_boot_wake();
// The YMODEM sender's hooks (ym_send_hook, ym_recv_hook), for the update
// `user` (a wcid_fw_update).  The read sleeps until the receive path
// publishes a reply, for up to `timeout_ms`; a `capacity` below `count`
// copies exactly `count` bytes; a reply that is there is taken before a stop
// or cancel is looked at.  Both return YM_IO_ABORT, at once, when the link is
// stopping or stopped, the update's session is over, or the host cancelled
// it (until the closing header is out).
int32_t wcid_boot_write(void *user, const uint8_t *bytes, int32_t count, int32_t timeout_ms);
int32_t wcid_boot_read(void *user, uint8_t *buffer, int32_t count, int32_t timeout_ms,
                       int32_t capacity);

#endif
