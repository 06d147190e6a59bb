// A bus without a bus: link-time stand-ins for the libusb calls of the
// receive path and the boot-mode reply channel (wcid_rx.cpp,
// wcid_boot_io.cpp), and for the functions of the manager, the link state,
// the delivery queue and the writers that those files use.
//
// Transfers a test completes go through their completion handlers exactly as
// libusb runs them: off the bus first, status and actual_length set, then the
// handler.  A cancelled transfer completes (LIBUSB_TRANSFER_CANCELLED) on the
// next pass of event handling, unless it is held: a broken bus.  A pass that
// completes nothing waits out its timeout on the fake's steady clock, which
// stands still unless a test (or such a pass) moves it, so retry pauses and
// the drain's bound cost no real time.
//
// Single-threaded: a test drives the bus and the library from one thread.
#ifndef VANTREL_FAKE_USB_H
#define VANTREL_FAKE_USB_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libusb.h>

#include "vantrel.h"
#include "wcid/wcid.h"

namespace fakeusb
{

// Forgets every transfer (freeing those still allocated), setting, count and
// line; the link state goes back to 0x2331 and the callbacks to none.  The
// clock keeps its time.
void reset();

// The handle of the connection below.
libusb_device_handle *handle();
// The open connection (wcid_connection_now()), whose handle is handle().
wcid_connection &connection();
// Replaces the connection with a new one, as the manager's next open does.
void new_connection();
// The identity of the open connection (wcid_link_now()); -1: none.
void set_link_state(int32_t state);
// What wcid_deliver_full() returns: the host lags behind its deliveries.
// Deliveries themselves run the callbacks at once, on the test's thread.
void set_host_lags(bool lags);
void set_callbacks(wcid_frame_cb frame, wcid_debug_cb debug);

// --- the bus ---
int in_flight(unsigned char endpoint);
bool is_in_flight(const libusb_transfer *t);
// The oldest transfer in flight on the endpoint, or null.
libusb_transfer *oldest(unsigned char endpoint);
// Completes the oldest transfer in flight on the endpoint: writes `count`
// bytes (at most the transfer's length) into its buffer, sets the status and
// actual_length, and runs its handler.  False when none is in flight.
bool complete(unsigned char endpoint, libusb_transfer_status status, const uint8_t *bytes,
              int count, int actual_length);
// The same with actual_length = count.
bool complete(unsigned char endpoint, libusb_transfer_status status,
              const std::vector<uint8_t> &bytes = {});
// Takes the oldest transfer off the bus without running its handler, as if
// its completion were running on another thread right now.
libusb_transfer *take(unsigned char endpoint);
// Makes the next `count` submissions fail with `rc` (count < 0: all of them).
void refuse_submissions(int rc, int count);
// A cancellation of `t` never completes.
void hold(libusb_transfer *t);
// Runs at the start of every pass of event handling, with its number (1, 2, ...).
void on_event_pass(std::function<void(int pass)> hook);
// True while the endpoint is halted: since a stall, until a clear-halt.  The
// stall of a transfer submitted before the last clear-halt is the one that
// clear ended: it halts nothing.
bool halted(unsigned char endpoint);

// --- counts ---
// Transfers allocated and not freed.
int allocated();
int clear_halts(unsigned char endpoint);
// Cancellations of `t` that found it on the bus.
int cancels_of(const libusb_transfer *t);
// Calls of libusb_cancel_transfer, whatever they found.
int cancel_calls();
// Submissions accepted while their endpoint was halted.
int submissions_while_halted(unsigned char endpoint);

// --- the clock (steady_clock, as the library reads it) ---
// It starts where the real one stood at its first reading.  A wait on it
// (wcid_boot_read's) lasts its timeout in real time only while no test has
// moved it.
int64_t now_ms();
void advance_ms(int64_t ms);

// Lines the library logged since the last reset, and whether one contains `text`.
const std::vector<std::string> &log();
bool logged(const std::string &text);
// Misuses of the libusb API the fake saw (double submission, freeing a
// transfer on the bus, a clear-halt inside event handling, ...); empty when
// the library behaved.
const std::vector<std::string> &faults();

} // namespace fakeusb

#endif
