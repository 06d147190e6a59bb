// The capture file: what the link and the library do, recorded as pcapng
// (capture_format.h) by a thread of its own from a bounded queue.
//
// The recording calls never wait for the disk: each copies its record into
// the queue, or counts it as dropped when the queue is full.  While no
// capture runs they cost one atomic load.  They call no host code and may
// be called from any thread, with any of the library's locks held.
#ifndef VANTREL_CAPTURE_H
#define VANTREL_CAPTURE_H

#include <cstdint>
#include <string>

#include "capture/capture_format.h"

// The size bound when VANTREL_CAPTURE_MAX does not set one.
constexpr uint64_t CAPTURE_DEFAULT_MAX = 64ull * 1024 * 1024;
// The smallest bound a capture takes: its header and closing records fit.
constexpr uint64_t CAPTURE_MIN_MAX = 4096;
// What the queue holds at most, in bytes of records.
constexpr size_t CAPTURE_QUEUE_BYTES = 4 * 1024 * 1024;

// Starts a capture into `path`, created (or emptied) with mode 0600, of at
// most `max_bytes` (raised to CAPTURE_MIN_MAX).  WCID_OK, WCID_ERR_ARGUMENT
// (no path, or a capture runs already) or WCID_ERR_IO (the file can't be
// created or written).  `link_state` is recorded as the state it began in.
int32_t capture_start(const char *path, uint64_t max_bytes, int32_t link_state);
// Records what is queued, ends the file and closes it; false when no
// capture ran.  Waits for the capture's thread.
bool capture_stop();
// True while a capture runs.
bool capture_running();
// The size bound VANTREL_CAPTURE_MAX names ("1048576", "512K", "64M", "1G");
// CAPTURE_DEFAULT_MAX when it is unset or not a size.
uint64_t capture_max_from(const char *text);

// The recording calls.
void capture_record_usb(const capture_usb &record);
void capture_record_event(uint8_t kind, uint8_t step, int32_t a, int32_t b,
                          const uint8_t *bytes = nullptr, uint32_t length = 0);
// A block the firmware update sent: recorded as its step (header, block,
// EOT, ...), and as a retry when it repeats the one before.
void capture_record_update_block(const uint8_t *bytes, int32_t count);
// A diagnostic line (its line feed left out).
void capture_record_log(const char *line);
// The update begins: forgets the blocks of the one before.
void capture_record_update_begin(const char *name, int32_t size, bool restart);

#endif
