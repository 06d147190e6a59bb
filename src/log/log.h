// The library's diagnostic lines: one line per event on standard output.
#ifndef VANTREL_LOG_H
#define VANTREL_LOG_H

#include "log/lock.h"

#include <string>

// `text` as a line may show it: printable ASCII as it is, a backslash as two,
// every other byte as \xNN.  For names that come from a device or a host's
// file: a line feed in one cannot begin a line of its own, nor an escape
// sequence reach a terminal.  Null: "(null)".
std::string vantrel_log_escape(const char *text);

// Formats one line (printf format) and writes it to standard output, flushed
// at once; a line cut to the line buffer keeps its line feed.  A standard output that is a closed
// pipe costs the line, never the process: the write sees EPIPE, and the SIGPIPE it raises is
// blocked on the calling thread and taken back before the call returns.  Any thread.
void vantrel_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sends every line to `cb` (text without its line feed) instead of standard
// output; null puts standard output back.  Lines go to the callback one at a
// time, in the order they were logged, never while the thread that hands
// them over holds a lock of the library (a line logged under one waits until
// its thread, or another, holds none); once this returns, the previous
// callback is no longer called.  False, and nothing changes, from inside the
// callback (it would wait for itself).
bool vantrel_log_set(void (*cb)(const char *line, void *user), void *user);

// While a thread of the library's own runs to call the host's callbacks,
// it hands the lines over too: this is called with a function that wakes it
// (called with no lock of the log held) before it starts, and with null when
// it ends, when it also hands over what still waits.  In between it calls
// vantrel_log_deliver() whenever vantrel_log_waiting() says lines wait.
void vantrel_log_courier(void (*wake)());
bool vantrel_log_waiting();
void vantrel_log_deliver();

// Guards the sink and the lines waiting for it; last in the library's lock
// order (wcid/wcid_registry.h).
extern vantrel_leaf_mutex vantrel_log_lock;

// In a forked child, with vantrel_log_lock held: forgets a hand-over of
// lines by a thread the child does not have.
void vantrel_log_forked_child() REQUIRES(vantrel_log_lock);

// Blocks SIGPIPE on the calling thread for good: the library's own threads
// call it first, so that nothing they write can end the process.
void vantrel_log_block_sigpipe();

#endif
