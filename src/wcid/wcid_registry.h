// The library's process-wide state, and the locks that guard it.
//
// Each part keeps its own state in its file, behind the lock named here
// after what it guards.  This is the one list of them, in the order they
// nest: a thread that holds one may take those below it, never one above.
//
//   1. wcid_write_lock     the writers: the OUT endpoints, the open connection
//                          (wcid_connection_locked()) and its write pause.
//                          A writer waiting in libusb may handle events, and
//                          so run the receive path, under it.
//   2. wcid_link_lock      the link's state machine and the progress callback
//                          (wcid_state.cpp), and which connection is open
//                          (changed with 1 held too)
//   3. wcid_choice_lock    the host's choice of reader (wcid_open.cpp)
//   4. a connection's boot_reply_lock (wcid_connection): the receive path
//                          stores the boot loader's replies under it
//   5. wcid_delivery_lock  the delivery queue and the link callback
//                          (wcid_deliver.cpp)
//   6. vantrel_log_lock    the log sink and the lines waiting for it
//                          (log/log.cpp)
//
// Below all of them, outside the list: the capture file's locks
// (capture/capture.cpp), each held only to copy one record or to start and
// stop; nothing is taken, logged or called while one is held.  A child
// forked meanwhile makes them anew: the capture is the parent's.
//
// No host code runs while any of them is held: the host's callbacks run on
// the delivery thread with none held, and log lines wait for the moment
// their thread holds none (log/lock.h).
//
// Fork: the handler takes every lock of this list in this order by walking
// it, and lets go of them in both processes afterwards, so that the child
// finds each one free.  A connection's lock is not in the list: a child
// forked while a connection exists is FORKED and never uses it (the reader
// is the parent's).
#ifndef VANTREL_WCID_REGISTRY_H
#define VANTREL_WCID_REGISTRY_H

#include <cstddef>

#include "log/lock.h"

// Each is defined in the file of the state it guards: constant-initialized,
// with nothing to destroy, usable from the moment the library is loaded to
// the last.
extern vantrel_mutex wcid_write_lock;
extern vantrel_mutex wcid_link_lock;
extern vantrel_mutex wcid_choice_lock;
extern vantrel_mutex wcid_delivery_lock;

// One lock of the list, for the walk.
struct wcid_registry_entry {
    const char *what;
    void (*lock)();
    void (*unlock)();
};

// The list, in lock order; `count` receives its length.
const wcid_registry_entry *wcid_registry(size_t *count);

#endif
