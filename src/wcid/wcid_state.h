// The link's state: one state machine for the whole library, changed in one
// place (wcid_link_change) under one lock, read anywhere without a lock.
//
//                 init                  open + claim
//   STOPPED ---------> STARTING ---> WAITING ---------> OPEN(pid)
//      ^                 |  threads     ^  |               |  reader gone,
//      |  no thread      |  started     |  |               |  endpoint failing,
//      +-----------------+              |  |               v  or a stop
//      |                       closed   |  |           CLOSING(pid)
//      |                     (no stop)  +--|---------------+
//      |                                   | stop          | closed (stop)
//      |   stopped: threads joined         v               v
//      +-------------------------------- ENDED <-----------+
//
//   any state but STOPPED --fork--> FORKED (in the child, for good)
//
// Who moves it:
//   host, wcid_manage_thread_init   STOPPED -> STARTING -> WAITING (or back)
//   manager thread                  WAITING -> OPEN -> CLOSING -> WAITING,
//                                   and WAITING -> ENDED once a stop asks
//   host, wcid_manage_thread_stop   sets `stopping` (OPEN turns CLOSING at
//                                   once), and ENDED -> STOPPED once the
//                                   threads are joined
//   host, fw_update_send            `update` on and off (the data channel's
//                                   owner); fw_update_cancel turns it to
//                                   cancelling
//   manager thread                  `problem`: why its last open failed
//   fork handler, in the child      FORKED
//
// `pid` is the identity of the open connection: set by the open, fixed until
// the close has drained the receive rings, so the receive path routes every
// message of a connection by the identity it was opened under.
// wcid_device_connect_state() reads -1 from the first step of a close.
#ifndef VANTREL_WCID_STATE_H
#define VANTREL_WCID_STATE_H

#include <chrono>
#include <cstdint>

#include "vantrel.h"

enum wcid_phase : uint8_t {
    WCID_STOPPED,  // no manager: at load and after a stop
    WCID_STARTING, // an init is starting the threads
    WCID_WAITING,  // the manager polls for a reader
    WCID_OPEN,     // a reader is open under `pid`, its receive rings run
    WCID_CLOSING,  // the close has begun: no writes; the rings drain
    WCID_ENDED,    // the manager has ended after a stop; the stop joins it
    WCID_FORKED,   // a child forked while the library ran: nothing works here
};

enum wcid_event : uint8_t {
    WCID_EV_START,         // STOPPED -> STARTING
    WCID_EV_STARTED,       // STARTING -> WAITING
    WCID_EV_START_FAILED,  // STARTING -> STOPPED
    WCID_EV_USB_UP,        // the manager made its libusb context
    WCID_EV_USB_DOWN,      // ... and is about to exit it
    WCID_EV_OPENED,        // WAITING -> OPEN(pid); refused once a stop asks
    WCID_EV_CLOSE,         // OPEN -> CLOSING
    WCID_EV_CLOSED,        // CLOSING -> WAITING
    WCID_EV_STOP,          // a stop begins: stopping; OPEN -> CLOSING
    WCID_EV_END,           // WAITING -> ENDED, once stopping
    WCID_EV_STOPPED,       // ENDED -> STOPPED
    WCID_EV_FORK_CHILD,    // -> FORKED unless STOPPED
    WCID_EV_UPDATE_BEGIN,  // update on: refused unless a manager runs, or one is on
    WCID_EV_UPDATE_CANCEL, // a running update is to end at once
    WCID_EV_UPDATE_END,    // update off, if it is the one of this session
    WCID_EV_PROBLEM,       // why the last open failed (`reason`), while waiting
};

// Whether a firmware update owns the data channel.
enum wcid_update : uint8_t {
    WCID_UPDATE_NONE,
    WCID_UPDATE_RUNNING,
    WCID_UPDATE_CANCELLING, // fw_update_cancel(): ends at once, sends CAN CAN
};

struct wcid_link {
    wcid_phase phase = WCID_STOPPED;
    uint16_t pid = 0;                      // OPEN and CLOSING: the product ID opened
    bool stopping = false;                 // a stop is under way: the manager ends
    bool usb = false;                      // the manager's libusb context exists
    wcid_update update = WCID_UPDATE_NONE; // fw_update_send owns the data channel
    // Why no reader is open, from the manager's last attempt (a wcid_error).
    uint8_t problem = WCID_ERR_NO_READER;
    // Counts the inits: an update, a stop's wait, tell one session from the next.
    uint32_t session = 0;

    // The link state of the exported interface: the product ID while open.
    int32_t connect_state() const { return phase == WCID_OPEN ? pid : -1; }
    // The identity the receive path routes messages by: set while open and
    // during the close's drain, 0 otherwise.
    uint16_t identity() const { return phase == WCID_OPEN || phase == WCID_CLOSING ? pid : 0; }
    // A manager runs (or is being started or stopped) in this process.
    bool running() const { return phase != WCID_STOPPED && phase != WCID_FORKED; }
};

// The one function that changes the state.  Returns true when the event was
// taken, false when the current state does not allow it (nothing changes).
// `arg` is the product ID for WCID_EV_OPENED, the session for
// WCID_EV_UPDATE_END and WCID_EV_UPDATE_CANCEL (0: any), the reason for
// WCID_EV_PROBLEM; `after`, when given, receives the state the event left.
// Wakes every wcid_link_wait().
bool wcid_link_change(wcid_event event, uint32_t arg = 0, wcid_link *after = nullptr);

// The state now, without a lock.
wcid_link wcid_link_now();

// Waits until `done(state)` holds or `timeout` passed; returns the state
// that ended the wait.  The predicate runs under the state's lock.
wcid_link wcid_link_wait(bool (*done)(const wcid_link &), std::chrono::milliseconds timeout);

// Runs `fn` with the state's lock held, when the state is what `when` asks
// (the stop wakes a libusb context that is known to exist).  Returns whether it ran.
bool wcid_link_locked(bool (*when)(const wcid_link &), void (*fn)());

// WCID_EV_UPDATE_BEGIN, and the progress callback the update runs with,
// read in the same step.
bool wcid_update_begin(wcid_link *after, fw_progress_cb *progress);
// Sets the progress callback; false, and nothing changes, while an update runs.
bool wcid_update_progress_set(fw_progress_cb progress);

// Forgets everything, back to the state at load: for unit tests only.
void wcid_link_reset_for_test();

#endif
