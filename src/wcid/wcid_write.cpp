// Bulk writers and command sending.
//
// Every write is a run of synchronous bulk transfers of at most 512 bytes,
// each with a 30 ms timeout and followed by a 10 ms pause, under one write
// lock, so that each call's chunks stay together on the bus.  The pause after
// a write's last chunk is taken by the next write, before its first transfer,
// and only for what is left of it: the bus sees the same spacing, and a call
// returns as soon as its last chunk is on the bus.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "frame/frame.h"
#include "log/log.h"
#include "wcid.h"

vantrel_mutex wcid_write_lock;

namespace
{

constexpr uint16_t wcid_chunk_size = 512;
constexpr unsigned int wcid_chunk_timeout_ms = 30;
constexpr auto wcid_chunk_pause = std::chrono::milliseconds(10);
constexpr uint32_t frame_max_payload = 0xFFFF - FRAME_OVERHEAD;

// Who is writing: the host, or the firmware update of a session.
struct writer {
    bool update;
    uint32_t session;
};

// Why `w` may not write now, or WCID_OK.  Only while a reader is open and no
// stop has begun; the update only while the channel is its own (its
// session); the host not once an update owns the data channel, unless its
// write had begun before (`begun`): an update takes the channel between
// whole messages.  Asked before the lock is taken, again once it is held,
// and before every chunk, so that a close that begins meanwhile stops the
// write after its current chunk.
int32_t refusal(const writer &w, bool data_channel, bool begun = false)
{
    const wcid_link s = wcid_link_now();
    if (int32_t r = wcid_link_refusal(s))
        return r;
    if (w.update)
        return s.update != WCID_UPDATE_NONE && s.session == w.session ? WCID_OK
                                                                      : WCID_ERR_CANCELLED;
    return data_channel && !begun && s.update != WCID_UPDATE_NONE ? WCID_ERR_UPDATE_RUNNING
                                                                  : WCID_OK;
}

// Why a write that had begun could not go on: the reader closed (left) or a
// stop began.
int32_t interrupted(int32_t r)
{
    return r == WCID_ERR_NOT_STARTED || r == WCID_ERR_CANCELLED ? WCID_ERR_CANCELLED
                                                                : WCID_ERR_GONE;
}

// Waits for what is left of the pause after the connection's latest chunk.
void finish_pause(wcid_connection &c) REQUIRES(wcid_write_lock)
{
    std::this_thread::sleep_until(c.pause_end);
}

// A stalled OUT endpoint accepts nothing until the host clears its halt: the
// write that met the stall has failed, the next one must go through.
void clear_stall(libusb_device_handle *handle, unsigned char endpoint, int rc)
{
    if (rc != LIBUSB_ERROR_PIPE)
        return;
    const int cleared = wcid_clear_halt(handle, endpoint);
    if (cleared != 0)
        vantrel_log("error libusb_clear_halt : %s\n", libusb_strerror(cleared));
}

// What became of a chunked write.
struct written {
    uint16_t sent = 0;      // bytes the reader took
    uint16_t remaining = 0; // bytes never handed to a transfer
    int32_t reason = WCID_OK;
};

// Writes `length` bytes to `endpoint` of `c` in chunks; the caller holds the
// write lock.
written write_chunks(const writer &w, wcid_connection &c, unsigned char endpoint,
                     const uint8_t *data, uint16_t length) REQUIRES(wcid_write_lock)
{
    libusb_device_handle *const handle = c.handle;
    const bool data_channel = endpoint == WCID_EP_DATA_OUT;
    written out;
    const uint8_t *pointer = data;
    uint16_t remaining = length;
    uint16_t chunk = 0;
    int32_t nActualBytes = 0;
    if (remaining != 0)
        finish_pause(c);
    while (chunk == nActualBytes && remaining != 0) {
        if (int32_t r = refusal(w, data_channel, true)) {
            out.reason = interrupted(r); // the rest stays unsent
            break;
        }
        pointer += chunk;
        chunk = remaining < wcid_chunk_size ? remaining : wcid_chunk_size;
        remaining -= chunk;
        nActualBytes = 0;
        int rc = wcid_bulk_transfer(handle, endpoint, const_cast<uint8_t *>(pointer), chunk,
                                    &nActualBytes, wcid_chunk_timeout_ms);
        if (nActualBytes > 0 && nActualBytes <= chunk)
            out.sent = static_cast<uint16_t>(out.sent + nActualBytes);
        if (rc < 0) {
            clear_stall(handle, endpoint, rc);
            out.reason = rc == LIBUSB_ERROR_NO_DEVICE ? WCID_ERR_GONE : WCID_ERR_IO;
            break;
        }
        c.pause_end = std::chrono::steady_clock::now() + wcid_chunk_pause;
        if (chunk != nActualBytes)
            out.reason = WCID_ERR_IO; // went out only in part
        else if (remaining != 0)
            finish_pause(c); // between the chunks of one write
    }
    out.remaining = remaining;
    return out;
}

// The data-channel write of `w`: the bytes that went out, or -1 when nothing
// could be sent.  `whole` tells whether every byte and the message end went.
int32_t data_write(const writer &w, const uint8_t *data, uint16_t length, uint8_t end_flag,
                   bool *whole = nullptr)
{
    if (whole)
        *whole = false;
    if (length != 0 && !data)
        return wcid_fail(WCID_ERR_ARGUMENT);
    if (int32_t r = refusal(w, true))
        return wcid_fail(r);
    vantrel_guard lock(wcid_write_lock);
    wcid_connection *const c = wcid_connection_locked();
    if (int32_t r = refusal(w, true))
        return wcid_fail(r);
    if (!c)
        return wcid_fail(WCID_ERR_NO_READER);
    const written out = write_chunks(w, *c, WCID_EP_DATA_OUT, data, length);
    if (out.sent < length || out.reason != WCID_OK)
        return wcid_fail(out.reason != WCID_OK ? out.reason : WCID_ERR_IO, out.sent);
    if (end_flag && length % WCID_PACKET_SIZE == 0) {
        if (int32_t r = refusal(w, true, true))
            return wcid_fail(interrupted(r), length);
        finish_pause(*c);
        int32_t nActualBytes = 0;
        int rc = wcid_bulk_transfer(c->handle, WCID_EP_DATA_OUT, nullptr, 0, &nActualBytes,
                                    wcid_chunk_timeout_ms);
        if (rc < 0) {
            clear_stall(c->handle, WCID_EP_DATA_OUT, rc);
            return wcid_fail(rc == LIBUSB_ERROR_NO_DEVICE ? WCID_ERR_GONE : WCID_ERR_IO, length);
        }
    }
    if (whole)
        *whole = true;
    return length;
}

int32_t cmd_send(const writer &w, uint8_t command, const uint8_t *data, uint32_t length)
{
    // The length field and the write are 16 bits wide: a longer payload
    // can't be described by a frame.
    if (length > frame_max_payload || (length != 0 && !data))
        return wcid_fail(WCID_ERR_ARGUMENT);
    // A boot loader reads no frames (only the update's raw YMODEM blocks).
    if (!w.update && wcid_link_now().connect_state() == WCID_PID_BOOT &&
        refusal(w, true) == WCID_OK)
        return wcid_fail(WCID_ERR_BOOT_LOADER);
    auto *frame = static_cast<uint8_t *>(std::malloc(length + FRAME_OVERHEAD));
    if (!frame)
        return wcid_fail(WCID_ERR_NO_MEMORY);
    frame_encode(command, data, length, frame);
    bool whole = false;
    int32_t rc = data_write(w, frame, static_cast<uint16_t>(length + FRAME_OVERHEAD), 1, &whole);
    std::free(frame);
    return whole ? rc : -1;
}

} // namespace

int32_t wcid_update_write(const uint8_t *data, uint16_t length, uint8_t end_flag, uint32_t session)
{
    return data_write(writer{true, session}, data, length, end_flag);
}

int32_t wcid_update_cmd_send(uint8_t command, uint32_t session)
{
    return cmd_send(writer{true, session}, command, nullptr, 0);
}

extern "C" {

VANTREL_API int32_t wcid_data_write(const uint8_t *data, uint16_t length, uint8_t end_flag)
{
    return data_write(writer{false, 0}, data, length, end_flag);
}

VANTREL_API int32_t wcid_debug_write(const uint8_t *data, uint16_t length)
{
    const writer host{false, 0};
    if (length != 0 && !data)
        return wcid_fail(WCID_ERR_ARGUMENT, length);
    if (int32_t r = refusal(host, false))
        return wcid_fail(r, length);
    vantrel_guard lock(wcid_write_lock);
    wcid_connection *const c = wcid_connection_locked();
    if (int32_t r = refusal(host, false))
        return wcid_fail(r, length);
    if (!c)
        return wcid_fail(WCID_ERR_NO_READER, length);
    const written out = write_chunks(host, *c, WCID_EP_DEBUG_OUT, data, length);
    if (out.reason != WCID_OK)
        wcid_fail(out.reason);
    return out.remaining;
}

VANTREL_API int32_t device_cmd_send(uint8_t command, const uint8_t *data, uint32_t length)
{
    return cmd_send(writer{false, 0}, command, data, length);
}

} // extern "C"
