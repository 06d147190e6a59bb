// The library's diagnostic lines: one line per event on standard output.
#ifndef VANTREL_LOG_H
#define VANTREL_LOG_H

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
// time; once this returns, the previous callback is no longer called.  False,
// and nothing changes, from inside the callback (it would wait for itself).
bool vantrel_log_set(void (*cb)(const char *line, void *user), void *user);

// The line callback's lock, for the fork handler only.
void vantrel_log_fork_lock();
void vantrel_log_fork_unlock();

// Blocks SIGPIPE on the calling thread for good: the library's own threads
// call it first, so that nothing they write can end the process.
void vantrel_log_block_sigpipe();

#endif
