// The library's diagnostic lines: one line per event on standard output.
#ifndef VANTREL_LOG_H
#define VANTREL_LOG_H

// Formats one line (printf format) and writes it to standard output, flushed
// at once.  A standard output that is a closed pipe costs the line, never the
// process: the write sees EPIPE, and the SIGPIPE it raises is blocked on the
// calling thread and taken back before the call returns.  Any thread.
void vantrel_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Blocks SIGPIPE on the calling thread for good: the library's own threads
// call it first, so that nothing they write can end the process.
void vantrel_log_block_sigpipe();

#endif
