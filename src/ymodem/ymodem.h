// YMODEM sender (1024-byte STX blocks, 128-byte SOH blocks, CRC-16/XMODEM).
// Pure code: the bytes leave and the replies arrive through two hooks that
// travel in the transfer's session (ym_session), with everything else of
// that transfer.
#ifndef VANTREL_YMODEM_H
#define VANTREL_YMODEM_H

#include <cstdint>

constexpr uint8_t YM_SOH = 0x01;
constexpr uint8_t YM_STX = 0x02;
constexpr uint8_t YM_EOT = 0x04;
constexpr uint8_t YM_ACK = 0x06;
constexpr uint8_t YM_NAK = 0x15;
constexpr uint8_t YM_CAN = 0x18;
constexpr uint8_t YM_C = 0x43;

// One budget of retries for the whole transfer: a timeout or a NAK costs
// one, and the transfer fails when none is left.
constexpr int32_t YM_RETRIES = 5;
// Replies that are neither the expected one nor a timeout (an unexpected
// byte, a wrong pair, a lone CAN) repeat their step for free this many times
// per transfer; every further one costs a retry like a timeout does.
constexpr int32_t YM_FREE_REPEATS = 10;
// How long the sender waits for a reply: YM_HEADER_WAIT_MS for the one to
// the file header, YM_WAIT_MS for every other.
constexpr int32_t YM_WAIT_MS = 500;
constexpr int32_t YM_HEADER_WAIT_MS = 3000;

// The transport travels in the session (ym_session::send, ::recv), with the
// value it is called with (ym_session::user): the bytes leave and the
// replies arrive through it, and the sender knows nothing else of it.
// Send hook: (user, bytes, count, timeout ms) -> bytes sent.
typedef int32_t (*ym_send_hook)(void *user, const uint8_t *bytes, int32_t count,
                                int32_t timeout_ms);
// Each reply of the receiver is one message, and only the latest one is
// kept.  Receive hook: (user, buffer, count, timeout ms, capacity) -> waits
// until the latest reply holds at least `count` bytes, copies its first
// bytes, as many as it has but at most `capacity` (at least `count`), empties
// it and returns how many it copied; negative when the wait ran out.  The
// sender reads every reply into a YM_REPLY_BYTES buffer, so that it sees a
// cancel (CAN CAN) in one reply where it waits for a single byte too.
constexpr int32_t YM_REPLY_BYTES = 2;
typedef int32_t (*ym_recv_hook)(void *user, uint8_t *buffer, int32_t count, int32_t timeout_ms,
                                int32_t capacity);
// What a hook returns when the transfer must end at once (the link that
// carries it is stopping): ym_send_file then returns -1 and sends nothing more.
constexpr int32_t YM_IO_ABORT = -2;
// Progress: (bytes acknowledged, image size).
typedef void (*ym_progress_hook)(uint32_t sent, uint32_t total);

constexpr uint32_t YM_SHORT_FIELD = 128;
constexpr uint32_t YM_LONG_FIELD = 1024;
constexpr uint32_t YM_BLOCK_OVERHEAD = 5; // start byte, number, complement, two CRC bytes

// The states of one transfer, numbered as the exchange has them.
enum ym_state : uint8_t {
    YM_STATE_START = 2, // wait for 'C', send the file header, expect ACK 'C'
    YM_STATE_DATA = 3,  // one data block, expect ACK
    YM_STATE_EOF = 4,   // EOT, expect ACK 'C'
    YM_STATE_CLOSE = 5, // the closing empty header, expect ACK
};

// How a transfer ended, for a caller that reports why.
enum ym_end {
    YM_END_DONE,        // every block and the closing header acknowledged
    YM_END_REFUSED,     // nothing sent: see ym_file_sendable
    YM_END_NO_RECEIVER, // the retries ran out before a first 'C'
    YM_END_RETRIES,     // the retries ran out once the transfer had begun
    YM_END_NO_CLOSE,    // the closing header got no reply
    YM_END_CANCELLED,   // the receiver cancelled (two CAN bytes in a row)
    YM_END_ABORTED,     // a hook returned YM_IO_ABORT
};
// What ym_send_file reports beside its result.
struct ym_report {
    ym_end end = YM_END_REFUSED;
    bool begun = false; // the file header went out: the receiver is in the transfer
};

// Everything of one transfer: its transport, the progress callback it runs
// with, the block and reply buffers and the state machine's counters.  One
// per transfer, owned by whoever runs it; nothing of a transfer lives
// anywhere else, so transfers on different sessions never meet.
struct ym_session {
    ym_send_hook send = nullptr;
    ym_recv_hook recv = nullptr;
    void *user = nullptr; // handed to both hooks
    // Called with (0, size) when a transfer starts and (sent, size) after
    // every acknowledged data block; null: none.
    ym_progress_hook progress = nullptr;

    uint8_t ym_packet[YM_LONG_FIELD + YM_BLOCK_OVERHEAD] = {};
    uint8_t ym_rbuf[YM_REPLY_BYTES] = {};
    uint8_t ym_tchar = 0; // EOT, for sending

    ym_state state = YM_STATE_START;
    // One budget of retries for the whole transfer.
    int32_t retries = YM_RETRIES;
    // Replies that are neither right nor a timeout repeat their step for
    // free this many more times (see YM_FREE_REPEATS).
    int32_t free_repeats = YM_FREE_REPEATS;
    // CAN bytes seen in a row across replies; two end the transfer at once.
    int32_t cans = 0;
    // EOTs whose answer did not come in time: each may still be answered
    // (ACK 'C') late, after the closing header went out.
    int32_t eot_unanswered = 0;
    uint8_t block = 0;
    uint32_t sent = 0; // image bytes acknowledged
    ym_report report;
};

uint16_t ym_crc16(const uint8_t *data, int32_t length);
// Builds one block in s.ym_packet and sends it through s.send.
int32_t ym_send_packet(ym_session &s, const uint8_t *data, uint32_t length, uint8_t block,
                       int32_t timeout_ms);
// Block 0: "<name>\0<size>" padded to 128 bytes, or with no name and size 0
// the closing empty header.  Refuses with -1, sending nothing, an empty name
// (a receiver reads block 0 with an empty name as the end of the batch), a
// name whose text with the size and its ending zero byte does not fit 128
// bytes, and a missing name with a non-zero size.
int32_t ym_send_header(ym_session &s, const char *file_name, int32_t file_size, int32_t timeout_ms);

// True when ym_send_file would start sending this image: the image is there,
// its size is 1..INT32_MAX and the name is not empty and fits the header
// together with the size.  (The session's hooks must be set too.)
bool ym_file_sendable(const uint8_t *image, uint32_t size, const char *file_name);

// Runs one YMODEM batch of one file on `s`, from a fresh start of its state
// machine.  Returns `size` on success, -1 when the retry budget ran out, the
// receiver cancelled (two CAN bytes in a row), a hook returned YM_IO_ABORT,
// or the call was refused before anything was sent (see ym_file_sendable, or
// a hook missing), 1 when the closing header got no reply.  The closing
// header's reply is judged by its first byte: ACK (alone or followed by 'C')
// ends the batch; anything else sends it again.  After an EOT whose answer
// timed out, ACK 'C' is that late answer, once per such EOT, and the closing
// header goes again.  When `complete` is not null it is set to true only when
// the closing header was acknowledged, so a caller can tell a 1-byte success
// from the missing closing reply.  s.report tells how it ended.
int32_t ym_send_file(ym_session &s, const uint8_t *image, uint32_t size, const char *file_name,
                     bool *complete = nullptr);

#endif
